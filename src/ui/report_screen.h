// The content window below the title bar: the comment form until the server has accepted
// the report, then the result view with the report ID.
#pragma once

#include <cstddef>
#include <string>

#include <imgui.h>

constexpr float kButtonHeight = 30.0f;
constexpr float kSendButtonWidth = 300.0f;
constexpr float kCloseButtonWidth = 250.0f;
// The result view's first line starts this far above the middle of the window.
constexpr float kResultViewLift = 88.0f;

extern const char kReportPrompt[];
constexpr char kSendLabel[] = "Отправить";
constexpr char kConfirmationLine[] = "Информация успешно отправлена";
constexpr char kReportIdLabel[] = "Уникальный ID репорта:";
constexpr char kCopyHint[] = "Кликните для копирования";
constexpr char kForumHint[] =
    "Приложите его на форуме, чтобы разработчик сразу имел доступ к логам";
constexpr char kCloseLabel[] = "Закрыть";

// Every text of the report screen, for the check that a font can draw them.
extern const char* const kReportScreenTexts[];
extern const std::size_t kReportScreenTextCount;

// The comment box fills the window from the cursor down to one item spacing above the
// send button, whose lower edge lies on the bottom padding line.
ImVec2 CommentBoxSize(ImVec2 windowSize, ImVec2 cursor, const ImGuiStyle& style);
float CentredX(float windowWidth, float itemWidth);
// Top-left corner of the close button: centred, lower edge on the bottom padding line.
ImVec2 CloseButtonPos(ImVec2 windowSize, const ImGuiStyle& style);

void DrawContentWindow(const ImGuiViewport& viewport);
void DrawReportScreen();
