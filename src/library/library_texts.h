// The sentences of the chat library, its links and its resumed turns, as
// the pages show them. Those that name this computer come from the Linux
// words table.
#pragma once

#include "util/linux_words.h"

#include <string_view>

namespace qv {

inline constexpr std::string_view kNoDesktopChatsText = linux_words::kNoDesktopChats;
inline constexpr std::string_view kChatGoneText = linux_words::kChatNotHere;
inline constexpr std::string_view kNoSuchAppText = "There is no such app";
inline constexpr std::string_view kNoMessagesYetText = "This chat has no messages yet";

// Reasons why a chat goes on as a copy.
inline constexpr std::string_view kNoSuchAppReason = "there is no such app";
inline constexpr std::string_view kGeminiCopiesReason = "Gemini chats can't be continued from here";
inline constexpr std::string_view kNoCodexIdReason = "ChatGPT has no chat with that id";
inline constexpr std::string_view kCodexNotFoundReason = "ChatGPT could not find this chat";
inline constexpr std::string_view kCodexEphemeralReason = "this ChatGPT chat is not kept on disk";
inline constexpr std::string_view kCodexFileGoneReason = linux_words::kChatFileNotHere;
inline constexpr std::string_view kTranscriptGoneReason = linux_words::kTranscriptNotHere;
inline constexpr std::string_view kClaudeChatGoneReason = "Claude's app no longer has this chat";
inline constexpr std::string_view kNoMessagesReason = "this chat has no messages yet";
inline constexpr std::string_view kFolderMismatchReason = "its folder does not match its transcript";
inline constexpr std::string_view kFolderGoneReason = linux_words::kChatFolderGone;
inline constexpr std::string_view kCopiesOnlyText = "This app's chats are copies";
inline constexpr std::string_view kUnknownComputerText = "Quorvane does not know that computer";
inline constexpr std::string_view kOtherMacName = linux_words::kOtherComputerName;

// Statuses of a resumed turn.
inline constexpr std::string_view kOtherPaneWaitingStatus = "Answering in another Quorvane chat, waiting";
inline constexpr std::string_view kThinkingStatus = "Thinking";
inline constexpr std::string_view kOpenInChatGptStatus = "Open in ChatGPT, waiting";
inline constexpr std::string_view kOpenInChatGptReason = "it is open in the ChatGPT app";
inline constexpr std::string_view kDidNotStartReason = "it did not start";
inline constexpr std::string_view kActiveWriterMark = "active writer";

}  // namespace qv
