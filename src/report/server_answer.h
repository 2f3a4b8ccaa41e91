// What the feedback server's answer means, and the bound on how much of it is kept.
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
