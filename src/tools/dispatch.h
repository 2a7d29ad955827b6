// Tool dispatch: every `tools/call` goes through `tool_dispatch`, which
// answers the checklist, picture, browser and screen-picture tools itself
// and hands every other call to `run_with_ticket`.
#pragma once

#include "tools/files_state.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace qv {

inline constexpr std::size_t kChecklistSteps = 30;
inline constexpr std::size_t kChecklistStepChars = 200;
inline constexpr std::size_t kPictureMakerFiles = 4;
// A made picture of this size or more goes back as text only.
inline constexpr std::size_t kMadePictureSendLimit = 3'500'000;

// Content items or the error text. The call can be dropped at any wait.
[[nodiscard]] asio::awaitable<ContentResult> tool_dispatch(std::shared_ptr<FilesState> files,
                                                           std::shared_ptr<ToolSession> session, std::string name,
                                                           json::value arguments);

// Up to 30 steps {text, state} from a checklist call's arguments; every
// element gives a step, whatever its type.
[[nodiscard]] json::array checklist_steps(const json::value& arguments);

// The body of view_picture (blocking): the shown path and the picture as an
// image item, after a status and a step news item.
[[nodiscard]] ContentResult open_picture_task(const json::value& arguments, FilesState& files,
                                              const ToolSession& session);

// {type "text", text} and {type "image", data, mimeType}.
[[nodiscard]] json::object text_item(std::string_view text);
[[nodiscard]] json::object image_item(std::string_view bytes, std::string_view mime);

}  // namespace qv
