// Every text shown to the user that names a part of the system, worded for
// Linux: the keyring (Secret Service) holds the key lock, the Trash takes
// deleted files, and the user's machine is "this computer". Texts of the
// pages stand here too, beside the page file that shows them, so that a new
// text can follow the same words; a unit test checks that each page file
// still holds its texts. Texts with a slot keep only their fixed part here.
#pragma once

#include <string_view>

namespace qv::linux_words {

// ---- The key lock in the keyring (core/keys, core/usage_book) ----

inline constexpr std::string_view kKeyLockDamaged =
    "The key lock in your keyring (Secret Service) is damaged. Delete the \"Quorvane\" item in your keyring, then "
    "save your keys again.";
inline constexpr std::string_view kKeyringClosed =
    "Your keyring (Secret Service) is locked or not running. Unlock your keyring and try again.";
inline constexpr std::string_view kKeyLockNotSaved =
    "Your keyring (Secret Service) did not save the key lock. Unlock your keyring and try again.";
inline constexpr std::string_view kNoRandomForLock = "This computer could not make a lock for the key";
inline constexpr std::string_view kNoRandomForKey = "This computer could not lock the key";
inline constexpr std::string_view kCannotUnlockKey = "This computer could not unlock the key";
// The keyring opened, but the key was sealed under another lock.
inline constexpr std::string_view kClaudeKeyUnreadable =
    "This computer could not open your saved Claude key. Save it again on the Usage and keys page.";

// ---- Folders and files (tools/folder_check, commands/file_commands, platform/trash) ----

inline constexpr std::string_view kNoHomeFolder = "The system did not say where your home folder is";
inline constexpr std::string_view kSystemFolder =
    "That folder belongs to the system or holds app settings and sign-ins. Pick a project folder.";
// Followed by the system's reason.
inline constexpr std::string_view kNotAllowed = "The system did not allow it: ";
inline constexpr std::string_view kNotTrashed = "It could not be moved to the Trash";

// ---- The mouse and keyboard (screen/screen_input, screen/input_watch) ----

inline constexpr std::string_view kNoX11Input =
    "Quorvane cannot use the mouse and keyboard here: this program was built without X11 input.";
inline constexpr std::string_view kCannotReadInput =
    "Quorvane cannot read the mouse and keyboard here: this program was built without X11 input.";

// ---- Local model servers (models/local_servers) and this computer's name (sync/sync) ----

inline constexpr std::string_view kBuiltInServerNote = "Free, runs on this computer";
inline constexpr std::string_view kThisComputer = "This computer";
inline constexpr std::string_view kBuiltInServerLabel = kThisComputer;
// After the server's name.
inline constexpr std::string_view kServerNotAnswering = " is not answering. Is it on, and is this computer on the same network?";

// ---- Self-update (schedule/installer) ----

// After "Quorvane could not write in its own folder ({reason})."; an installed
// Quorvane is a folder of its own, not an app in an Applications folder.
inline constexpr std::string_view kMoveToOwnFolder = " Move Quorvane to a folder of your own.";

// ---- The in-app browser (browser/page_tools) ----

// The agent's browser_shot, which takes no pictures on this system.
inline constexpr std::string_view kBrowserShot = "Pictures of the page do not work on this computer yet. Use browser_read.";

// ---- Other apps' chats (library/) ----

inline constexpr std::string_view kNoDesktopChats = "The Claude desktop app has no chats on this computer";
inline constexpr std::string_view kChatNotHere = "That chat is not on this computer any more";
inline constexpr std::string_view kTranscriptNotHere = "its transcript is not on this computer";
inline constexpr std::string_view kChatFolderGone = "its folder is not on this computer any more";
inline constexpr std::string_view kChatFileNotHere = "its file is not on this computer";
// A chat kept on another of the user's computers, when its name is not known.
inline constexpr std::string_view kOtherComputerName = "the other computer";

// ---- The user's other computers over ssh (library/ssh_mac) ----

inline constexpr std::string_view kNoSsh = "This computer has no ssh, so your other computers cannot be reached";
// After "Your {name}".
inline constexpr std::string_view kMacLetNobodyIn = " did not let this computer in. Its Remote Login needs this computer's key.";
inline constexpr std::string_view kMacNotAnswering =
    " is not answering. It may be asleep, or Tailscale may be off on it or on this computer.";

// ---- Voice typing and the Whisper helper (voice/) ----

inline constexpr std::string_view kNoWhisper = "Voice needs Whisper, and it was not found on this computer";
// Said by the helper script when ~/.cache/whisper holds neither model file.
inline constexpr std::string_view kNoWhisperModel = "Whisper has no model on this computer";

// ---- Speech output (voice/speak_line) ----

// The system voice (espeak-ng) ended without making a line's sound.
inline constexpr std::string_view kNoSpeechMade = "This computer did not make the speech";
// The log's name for the system voice's lines.
inline constexpr std::string_view kSystemVoiceName = "system";

// ---- A paired device's socket (remote/socket_commands) ----

inline constexpr std::string_view kAnswersRunHere = "Answers run on the computer. Send the message again.";
inline constexpr std::string_view kFoldersPickedHere =
    "New folders are picked on the computer. Folders you used there are in this list.";
inline constexpr std::string_view kOnlyOnComputer =
    "Only on the computer. Keys, limits and these settings never leave your computer.";
inline constexpr std::string_view kComputerDoesNotKnow =
    "Quorvane on the computer does not know that. Update Quorvane on the computer.";

// ---- The pages ----

struct PageText {
    std::string_view page;  // the file of ui/ that shows it
    std::string_view text;
};

inline constexpr PageText kPageTexts[] = {
    {"usage.js", "API calls cost real money. Your keyring (Secret Service) locks each key on this computer, and "
                 "Quorvane never shows it again."},
    {"usage.js", "This counts only this computer, not your other computers or phone."},
    {"usage.js", "No use on this computer in the last 7 days."},
    {"models.js", "This computer"},
    {"chatlist.js", " has no chats on this computer yet."},
    {"servers.js", "Models on this computer or on another computer on your network: "},
    {"commands.js", "Only you can change this list: it is kept on this computer, out of the AI's reach."},
    {"app.js", "Quorvane is not allowed to use the microphone. Turn it on in the system's settings, Privacy, Microphone."},
    {"voice-mode.js", "Microphone for voice typing and voice mode. Nothing leaves this computer."},
    {"voice-mode.js", "System default"},
    {"voice-mode.js", "The one the system uses"},
    {"voice-mode.js", "Reads each answer in this chat out loud with this computer's own voice. Code and tables stay on the "
                      "screen. Talk or press Ctrl+Shift+D to stop it."},
    {"pair.js", "Your computer is not answering. Is Tailscale on, on both devices?"},
    // An always-on computer to add, for when the user's own is off.
    {"remote-ui.js", "Like a computer that stays on, for when the computer is off"},
    // Pemmo's voices: the system's own voice keeps its stored value "windows".
    {"pemmo-talk.js", "This computer's voice"},
    {"pemmo-talk.js", "Heart (Kokoro, on this computer)"},
};

}  // namespace qv::linux_words
