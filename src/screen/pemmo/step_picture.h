// The picture of one step of a persona job: nothing when the screen has not
// changed since the job's previous step, only the changed part when that
// part is small, else the whole screen. Each pane's previous step frame is
// kept here, apart from the pane's last picture in the pane screen table.
#pragma once

#include "util/image.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The previous step's shrunk picture: its 64 x 36 fingerprint and its size.
struct StepFrame {
    GrayImage fingerprint;
    std::uint32_t width = 0, height = 0;
};

// Every pane's previous step frame, from first use to the end of the
// program; never saved. The lock is held only for one look-up or change.
class StepFrames {
public:
    // The pane's frame when it was taken at this size.
    [[nodiscard]] std::optional<StepFrame> find(std::string_view pane, std::uint32_t width, std::uint32_t height);
    void set(std::string_view pane, StepFrame frame);
    // A job's first picture is then compared with nothing.
    void forget(std::string_view pane);

private:
    std::mutex m_lock;
    std::map<std::string, StepFrame, std::less<>> m_frames;
};

[[nodiscard]] StepFrames& step_frames();

struct StepPicture {
    enum class Kind { Picture, NoChange, Failed };
    Kind kind = Kind::Failed;
    std::string jpeg;  // Picture
    // Picture: whether only the changed part is shown, and that part's top
    // left corner in pixels of the whole shrunk picture.
    bool cropped = false;
    std::uint32_t left = 0, top = 0;
    std::string failure;  // Failed: a sentence for the user
};

// Blocks on the capture and the encoding: runs on the pool for blocking
// work. The first step of a job always answers the whole picture. A picture
// also becomes the pane's last picture (not fresh), so the next command's
// coordinates refer to the whole shrunk picture even when a crop was shown.
// Failures store nothing.
[[nodiscard]] StepPicture take_step_picture(std::string_view pane, bool first_step);

}  // namespace qv
