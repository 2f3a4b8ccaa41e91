// Delivery of a report: the four-part form posted over HTTPS to the feedback server, and
// what the server's answer means.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The only answer the program wants is a report ID, a few dozen bytes. A server (or whatever
// stands in its place) that sends more is not giving one; and without a bound it could fill
// the player's memory for as long as it keeps sending.
constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;

// Appends a piece of the server's answer, unless the answer would then exceed its bound; the
// transfer ends as soon as this refuses.
bool AppendAnswerBytes(std::string& answer, std::string_view data);

// True only for status 200 with a JSON object whose "uuid" is a string; that string is then
// stored in reportId. Any other answer, well-formed or not, is a failed delivery and
// leaves reportId untouched.
bool ReadReportId(long statusCode, const std::string& body, std::string& reportId);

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
