// Delivery of a report: the four-part form posted over HTTPS to the feedback server. What
// its answer means is read in report/server_answer.h.
#pragma once

#include "report/server_answer.h"

// One post of the report's four parts on the calling thread, the log part straight from
// g_logText. True when the server accepted it; g_reportId then holds the ID. transferError
// receives the number of cpr's ErrorCode for the post (0, OK, when an answer came): a form
// that could not be built whole is never sent, and ends with the failed call's code. (The
// number rather than the type: cpr's error header brings static tables into every file
// that includes it.)
bool DeliverReport(int& transferError);

// One complete attempt on the calling thread: on success sets g_reportId and g_reportSent;
// on failure tells the player with an error box and changes nothing.
void SendReport();

// For a start-up without a render device: sends a fixed comment and ends the process.
[[noreturn]] void SendReportWithoutWindow();
