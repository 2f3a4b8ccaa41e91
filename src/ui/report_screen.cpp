/*
 * Draws the content window anew each frame, with g_reportSent choosing between the comment form
 * and the result view. The form edits g_comment in place and its button calls SendReport; the
 * result view shows g_reportId, copies it on a click and can end the process. Long texts pass
 * through WrapText before they are drawn, and small layout functions place the items from the
 * window's size and style. DrawContentWindow has to follow DrawTitleBar in the same frame, because
 * it pops a style variable pushed there.
 */
#include "ui/report_screen.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "report/report_state.h"
#include "report/submission.h"
#include "ui/text_wrap.h"
#include "ui/title_bar.h"

const char kReportPrompt[] =
    "Во время игры произошла критическая ошибка\n"
    "Пожалуйста, укажите ниже всю возможную информацию об ошибке\n"
    "    (что вы делали перед этим и т.д.)\n"
    "Также вы можете загрузить изображения или видео ошибки на любой хостинг и приложить\n"
    " ссылки ниже.\n"
    "Также вы можете оставить любые контакты для связи с вами по поводу краша.";

// A label added to the screen belongs here too: the font check knows only this list and the title
// caption, so a font without the label's characters could otherwise pass.
const char* const kReportScreenTexts[] = {kReportPrompt,  kSendLabel, kConfirmationLine,
                                          kReportIdLabel, kCopyHint,  kForumHint,
                                          kCloseLabel};
const std::size_t kReportScreenTextCount = sizeof kReportScreenTexts / sizeof kReportScreenTexts[0];

namespace {

// A line centred in the window. One that is wider than the window's content is broken at
// word boundaries, and each piece is centred on its own. Tells whether the pointer is over
// the text and whether the left button went down on it, whichever piece it is.
void TextCentred(const char* text, float width, bool& hovered, bool& clicked) {
  const std::string wrapped = WrapText(ImGui::GetFont(), ImGui::GetFontSize(), text, width);
  hovered = false;
  clicked = false;
  const char* piece = wrapped.c_str();
  const char* end = piece + wrapped.size();
  // A line that fits is one item, centred by its measured width.
  const char* pieceEnd = wrapped == text ? end : nullptr;
  // One pass per piece: "ab cd" broken into "ab\ncd" draws "ab", steps over the line feed and
  // draws "cd". The last piece has no line feed and runs to end.
  for (;;) {
    if (pieceEnd == nullptr) {
      pieceEnd =
          static_cast<const char*>(std::memchr(piece, '\n', static_cast<std::size_t>(end - piece)));
      if (pieceEnd == nullptr) pieceEnd = end;
    }
    ImGui::SetCursorPosX(
        CentredX(ImGui::GetWindowWidth(), ImGui::CalcTextSize(piece, pieceEnd, false, -1.0f).x));
    ImGui::TextUnformatted(piece, pieceEnd);
    // These queries refer to the item drawn last, so they stand directly after its text, and the
    // results add up over the pieces.
    hovered = hovered || ImGui::IsItemHovered(ImGuiHoveredFlags_None);
    clicked = clicked || ImGui::IsItemClicked(ImGuiMouseButton_Left);
    if (pieceEnd >= end) return;
    piece = pieceEnd + 1;
    pieceEnd = nullptr;
  }
}

void DrawCommentForm() {
  // Unchanged when every line fits; otherwise broken inside the content window, and the
  // comment box below begins wherever the paragraph ends.
  const std::string paragraph = WrapText(ImGui::GetFont(), ImGui::GetFontSize(), kReportPrompt,
                                         ImGui::GetContentRegionAvail().x);
  ImGui::TextUnformatted(paragraph.c_str(), paragraph.c_str() + paragraph.size());
  // The cursor now stands below the paragraph, so a paragraph wrapped into more lines leaves a
  // smaller box.
  const ImVec2 boxSize =
      CommentBoxSize(ImGui::GetWindowSize(), ImGui::GetCursorPos(), ImGui::GetStyle());
  // The text after ## is not shown and serves only as the box's ID.
  ImGui::InputTextMultiline("##comment", g_comment, kCommentCapacity, boxSize, 0, nullptr, nullptr);
  ImGui::SetCursorPosX(CentredX(ImGui::GetWindowWidth(), kSendButtonWidth));
  if (ImGui::Button(kSendLabel, ImVec2(kSendButtonWidth, kButtonHeight))) SendReport();
}

void DrawResultView() {
  ImGui::SetCursorPosY(ImGui::GetWindowHeight() * 0.5f - kResultViewLift);
  const float width = ImGui::GetContentRegionAvail().x;
  bool hovered = false, clicked = false;
  TextCentred(kConfirmationLine, width, hovered, clicked);
  TextCentred(kReportIdLabel, width, hovered, clicked);
  TextCentred(g_reportId.c_str(), width, hovered, clicked);
  // The flags still belong to the report ID here. Each TextCentred call resets them, so they must
  // be used before the hints are drawn.
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked) ImGui::SetClipboardText(g_reportId.c_str());
  TextCentred(kCopyHint, width, hovered, clicked);
  TextCentred(kForumHint, width, hovered, clicked);
  // An absolute position keeps the button at the bottom however many lines the texts above took.
  ImGui::SetCursorPos(CloseButtonPos(ImGui::GetWindowSize(), ImGui::GetStyle()));
  // The process ends inside this call; the rest of the frame does not run.
  if (ImGui::Button(kCloseLabel, ImVec2(kCloseButtonWidth, kButtonHeight))) ExitProcess(0);
}

}  // namespace

// Example: a 600 x 400 window, cursor (8, 150), padding 8 and vertical spacing 4 give 584 x 208.
// The box ends at 358, the button starts at 362 and ends at 392, which is 400 less the padding.
ImVec2 CommentBoxSize(ImVec2 windowSize, ImVec2 cursor, const ImGuiStyle& style) {
  return ImVec2(
      windowSize.x - cursor.x - style.WindowPadding.x,
      windowSize.y - cursor.y - style.WindowPadding.y - (style.ItemSpacing.y + kButtonHeight));
}

// An item wider than the window gets a negative position and overhangs both sides equally.
float CentredX(float windowWidth, float itemWidth) { return windowWidth * 0.5f - itemWidth * 0.5f; }

ImVec2 CloseButtonPos(ImVec2 windowSize, const ImGuiStyle& style) {
  return ImVec2(CentredX(windowSize.x, kCloseButtonWidth),
                windowSize.y - kButtonHeight - style.WindowPadding.y);
}

void DrawContentWindow(const ImGuiViewport& viewport) {
  // The background colour has to be pushed before Begin, which draws the window's background.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.08f, 0.08f, 0.08f, 1.00f));
  ImGui::SetNextWindowSize(ImVec2(viewport.WorkSize.x, viewport.WorkSize.y - kTitleBarHeight),
                           ImGuiCond_Always);
  ImGui::SetNextWindowPos(ImVec2(0, kTitleBarHeight), ImGuiCond_Always, ImVec2(0, 0));
  ImGui::Begin("##content", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse);
  DrawReportScreen();
  // End is due for every Begin, whatever Begin returned.
  ImGui::End();
  ImGui::PopStyleColor(1);
  // The window border size that DrawTitleBar left pushed.
  ImGui::PopStyleVar(1);
}

void DrawReportScreen() {
  // The flag is read every frame, so the view changes on the first frame that finds it set.
  if (g_reportSent) {
    DrawResultView();
  } else {
    DrawCommentForm();
  }
}
