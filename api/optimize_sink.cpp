// The optimizer as the frame pipeline's output stage: frames gathered,
// then planned and written at once.
#include <memory>
#include <new>
#include <string>

#include "pellgif/optimize.hpp"

namespace pellgif {

FrameSink optimizingSink(const std::filesystem::path& path, const OptimizeOptions& options,
                         std::optional<uint16_t> loop, std::string* error) {
  struct Gathered {
    std::filesystem::path path;
    OptimizeOptions options;
    std::string* error;
    Animation animation;
  };
  auto state = std::make_shared<Gathered>(Gathered{path, options, error, {}});
  state->animation.loop = loop;
  FrameSink sink;
  sink.add = [state](const FrameIn& frame) -> int32_t {
    try {
      Animation& a = state->animation;
      const RgbaImage& image = frame.image;
      if (a.frameCount() == 0) {
        if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
          return GIF_E_FORMAT;
        a.width = image.width;
        a.height = image.height;
      }
      if (image.width != a.width || image.height != a.height || frame.delay < 0 ||
          image.pixels.size() != size_t(image.width) * size_t(image.height) * 4)
        return GIF_E_FORMAT;
      addFrame(a, image, frame.delay, frame.userInput, frame.comment);
      return GIF_OK;
    } catch (const std::bad_alloc&) {
      return GIF_E_NOMEM;
    }
  };
  sink.finish = [state]() -> int32_t {
    try {
      OptimizedAnimation plan;
      std::string why;
      if (!optimizeAnimation(state->animation, state->options, plan, why)) {
        if (state->error) *state->error = why;
        return GIF_E_FORMAT;
      }
      std::error_code ec;
      std::filesystem::remove(state->path, ec);
      const int32_t status = writeOptimized(state->path, plan);
      if (status != GIF_OK && state->error) *state->error = "cannot write " + state->path.string();
      return status;
    } catch (const std::bad_alloc&) {
      if (state->error) *state->error = "out of memory";
      return GIF_E_NOMEM;
    }
  };
  return sink;
}

}  // namespace pellgif
