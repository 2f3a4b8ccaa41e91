// Delivery of a report: the four-part form posted over HTTPS to the feedback server. What
// its answer means is read in report/server_answer.h.
#pragma once

#include "report/server_answer.h"

// One complete attempt on the calling thread: on success sets g_reportId and g_reportSent;
// on failure tells the player with an error box and changes nothing.
void SendReport();

// For a start-up without a render device: sends a fixed comment and ends the process.
[[noreturn]] void SendReportWithoutWindow();
