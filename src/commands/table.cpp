// The table of every command the pages may call. A command joins it when
// its work is built.
#include "commands/answer_commands.h"
#include "commands/app_commands.h"
#include "commands/browser_commands.h"
#include "commands/change_commands.h"
#include "commands/chat_list_commands.h"
#include "commands/dispatch.h"
#include "commands/file_commands.h"
#include "commands/key_commands.h"
#include "commands/library_commands.h"
#include "commands/mac_commands.h"
#include "commands/mention_command.h"
#include "commands/pemmo_commands.h"
#include "commands/pemmo_run_command.h"
#include "commands/pemmobar_commands.h"
#include "commands/plan_commands.h"
#include "commands/project_commands.h"
#include "commands/remote_commands.h"
#include "commands/remote_sync_command.h"
#include "commands/schedule_commands.h"
#include "commands/screen_commands.h"
#include "commands/talk_commands.h"
#include "commands/server_commands.h"
#include "commands/team_commands.h"
#include "commands/skills_commands.h"
#include "commands/update_commands.h"
#include "commands/voice_commands.h"
#include "commands/rules_commands.h"
#include "commands/command_list_commands.h"
#include "commands/copy_commands.h"
#include "commands/model_commands.h"
#include "commands/window_commands.h"
#include "commands/sync_commands.h"
#include "commands/hive_commands.h"
#include "commands/far_commands.h"

#include <array>

namespace qv {

namespace {

constexpr CommandEntry sync_command(std::string_view name, SyncCommand fn) {
    return CommandEntry{.name = name, .kind = CommandKind::Sync, .sync = fn};
}

constexpr CommandEntry async_command(std::string_view name, AsyncCommand fn, TakenStep taken = nullptr) {
    return CommandEntry{.name = name, .kind = CommandKind::Async, .async = fn, .taken = taken};
}

const std::array kCommands = {
    // Chat windows and window chores.
    async_command("chat_window", chat_window_command),
    async_command("save_one", save_one_command),
    sync_command("away", away_command),
    sync_command("window", window_command),
    sync_command("zoom", zoom_command),
    sync_command("zoom_test", zoom_test_command),
    // The command layer's own.
    sync_command("restart", restart_command),
    sync_command("profile", profile_command),
    // Files and pictures; keys, limits and usage.
    async_command("add_files", add_files_command),
    async_command("pasted", pasted_command),
    async_command("picture", picture_command),
    async_command("save_picture", save_picture_command),
    async_command("find_picture", find_picture_command),
    async_command("usage", usage_command),
    async_command("plan_usage", plan_usage_command),
    async_command("burn", burn_command),
    async_command("key_save", key_save_command),
    async_command("key_remove", key_remove_command),
    async_command("claude_key", claude_key_command),
    async_command("backup", backup_command),
    // The main window's chat list, layout and folders.
    async_command("load", load_command),
    async_command("save", save_command),
    async_command("keep_layout", keep_layout_command),
    async_command("folder", folder_command),
    // The message box.
    async_command("mention", mention_command),
    // The agents' file changes: the answer on a card, a change's diff and undo.
    sync_command("decide", decide_command),
    async_command("diff", diff_command),
    async_command("undo", undo_command),
    // One answer: asking, stopping, warming, a closed pane, waiting cards.
    async_command("ask", ask_command, ask_taken),
    sync_command("stop", stop_command),
    async_command("warm", warm_command),
    sync_command("drop_pane", drop_pane_command),
    sync_command("waiting_card", waiting_card_command),
    async_command("probe", probe_command),
    // The model pickers and the Auto pick's router.
    async_command("models", models_command),
    async_command("routes", routes_command),
    async_command("choose", choose_command),
    // The local model servers.
    async_command("servers", servers_command),
    async_command("server_add", server_add_command),
    async_command("server_remove", server_remove_command),
    async_command("server_test", server_test_command),
    // Team mode: planning a job, running its plan, its settings.
    async_command("team_plan", team_plan_command),
    async_command("team_approve", team_approve_command),
    async_command("team_state", team_state_command),
    async_command("team_config", team_config_command),
    async_command("team_set", team_set_command),
    async_command("team_finish", team_finish_command),
    async_command("team_stop", team_stop_command),
    async_command("team_cancel", team_cancel_command),
    async_command("team_edit", team_edit_command),
    // The Skills page: the user's own MCP servers.
    async_command("server_set", server_set_command),
    // Scheduled prompts.
    async_command("schedule_list", schedule_list_command),
    async_command("schedule_due", schedule_due_command),
    async_command("schedule_run", schedule_run_command),
    async_command("schedule_pause", schedule_pause_command),
    async_command("schedule_delete", schedule_delete_command),
    async_command("schedule_save", schedule_save_command),
    // Projects and the panes and team jobs in them.
    async_command("projects_list", projects_list_command),
    async_command("project_save", project_save_command),
    async_command("project_delete", project_delete_command),
    async_command("project_pane", project_pane_command),
    async_command("project_job", project_job_command),
    // Self-update.
    async_command("updates_state", updates_state_command),
    async_command("updates_look", updates_look_command),
    async_command("updates_auto", updates_auto_command),
    sync_command("newer", newer_command),
    // The in-app browser.
    async_command("browser_place", browser_place_command),
    async_command("browser_close", browser_close_command),
    async_command("browser_nav", browser_nav_command),
    async_command("browser_go", browser_go_command),
    async_command("browser_state", browser_state_command),
    async_command("browser_dev", browser_dev_command),
    async_command("browser_dev_start", browser_dev_start_command),
    async_command("browser_dev_stop", browser_dev_stop_command),
    // The Skills page: the user's skills.
    async_command("skills_page", skills_page_command),
    async_command("skills_rescan", skills_rescan_command),
    async_command("skill_names", skill_names_command),
    async_command("skill_set", skill_set_command),
    async_command("skills_text", skills_text_command),
    // Saved rules.
    async_command("rules_add", rules_add_command),
    async_command("rules_change", rules_change_command),
    async_command("rules_where", rules_where_command),
    async_command("rules_list", rules_list_command),
    // A folder's named commands.
    async_command("commands_set", commands_set_command),
    async_command("commands_get", commands_get_command),
    async_command("goal_commands", goal_commands_command),
    // A chat's own copy of its folder, and a goal checked by a folder command.
    async_command("copy_can", copy_can_command),
    async_command("copy_make", copy_make_command),
    async_command("copy_hand_off", copy_hand_off_command),
    async_command("copy_look", copy_look_command),
    async_command("copy_open", copy_open_command),
    async_command("copy_remove", copy_remove_command),
    async_command("goal_check", goal_check_command),
    // Other apps' chats: their lists, one chat, its folder, a pane's link and its changes.
    async_command("shelf", shelf_command),
    async_command("open_chat", open_chat_command),
    async_command("mac_shelf", mac_shelf_command),
    async_command("chat_folder", chat_folder_command),
    async_command("resume_link", resume_link_command),
    async_command("chat_stamp", chat_stamp_command),
    // Voice typing.
    async_command("voice_start", voice_start_command),
    async_command("voice_hear", voice_hear_command),
    async_command("voice_end", voice_end_command),
    // Speech output and spoken words into a running answer.
    sync_command("voice_say", voice_say_command),
    sync_command("voice_speaking", voice_speaking_command),
    sync_command("voice_hush", voice_hush_command),
    sync_command("voice_read", voice_read_command),
    sync_command("voice_test_log", voice_test_log_command),
    async_command("voice_steer", voice_steer_command),
    // Voice mode: listening for a pane, the microphones, and the test run's fed sound.
    async_command("voice_mode", voice_mode_command),
    sync_command("voice_mics", voice_mics_command),
    sync_command("voice_test_feed", voice_test_feed_command),
    // A waiting card answered by voice.
    sync_command("voice_card", voice_card_command),
    // Remote access: the switch, its state and a new pairing code.
    async_command("remote_set", remote_set_command),
    sync_command("remote_state", remote_state_command),
    async_command("remote_code", remote_code_command),
    // The main window's changes of the chat list that devices are shown.
    sync_command("remote_sync", remote_sync_command),
    // Paired devices: pairing with a computer, permissions, removal, a ticket's page.
    async_command("sync_pair", sync_pair_command),
    sync_command("remote_may", remote_may_command),
    sync_command("remote_forget", remote_forget_command),
    async_command("remote_open", remote_open_command),
    // A pane's screen switch and the bar's Stop of all screen work.
    sync_command("screen_get", screen_get_command),
    sync_command("screen_set", screen_set_command),
    sync_command("pemmobar_stop", pemmobar_stop_command),
    // The persona bar: its state, drag, keyboard, test hook, typed text and microphone.
    sync_command("pemmobar_state", pemmobar_state_command),
    async_command("pemmobar_drag", pemmobar_drag_command),
    sync_command("pemmobar_refocus", pemmobar_refocus_command),
    sync_command("pemmobar_test", pemmobar_test_command),
    async_command("pemmobar_send", pemmobar_send_command),
    async_command("pemmobar_mic", pemmobar_mic_command),
    // Short sentences run on the screen at once.
    async_command("screen_spoken", screen_spoken_command),
    // The user's other computers over ssh.
    async_command("macs", macs_command),
    // The persona's model, the user's choice of it and the speed test.
    sync_command("pemmo_models", pemmo_models_command),
    sync_command("pemmo_set_model", pemmo_set_model_command),
    sync_command("pemmo_use_best", pemmo_use_best_command),
    sync_command("pemmo_test_plan", pemmo_test_plan_command),
    async_command("pemmo_test_run", pemmo_test_run_command),
    // The persona's talk-back.
    sync_command("pemmo_quiet", pemmo_quiet_command),
    sync_command("pemmo_talk_get", pemmo_talk_get_command),
    async_command("pemmo_talk_set", pemmo_talk_set_command),
    // The persona does one task on the screen.
    async_command("pemmo_run", pemmo_run_command),
    // The Devices page's sync: its state, this device, synced folders and their code.
    async_command("sync_state", sync_state_command),
    sync_command("sync_rename", sync_rename_command),
    sync_command("sync_brain", sync_brain_command),
    sync_command("sync_now", sync_now_command),
    sync_command("sync_busy", sync_busy_command),
    async_command("sync_size", sync_size_command),
    async_command("sync_add", sync_add_command),
    async_command("sync_folder", sync_folder_command),
    async_command("sync_place", sync_place_command),
    async_command("sync_git", sync_git_command),
    // The Hive page: the map and showing one of its files.
    async_command("hive_map", hive_map_command),
    async_command("hive_reveal", hive_reveal_command),
    // Chats that work on another computer: where they can, its folders and pictures, the answer.
    sync_command("far_list", far_list_command),
    async_command("far_ask", far_ask_command, far_ask_taken),
    async_command("far_look", far_look_command),
    async_command("far_picture", far_picture_command),
};

}  // namespace

std::span<const CommandEntry> command_table() {
    return kCommands;
}

}  // namespace qv
