#include "Voxelle/Core/Shell/BufferPlayback.h"

#include "Platform/Audio/AudioFile.h"
#include "Platform/Audio/AudioOutput.h"

namespace voxelle {

// The error carries no sentence of its own: the generic description of an error of its
// kind and code.
BufferPlayback::PlaybackError::PlaybackError(Kind kind)
    : std::runtime_error("The operation couldn’t be completed. (Voxelle.BufferPlayback.PlaybackError error 0.)"),
      kind_(kind) {}

BufferPlayback::BufferPlayback(platform::AudioOutput& output, std::filesystem::path folder)
    : output_(output), folder_(std::move(folder)) {}

BufferPlayback::~BufferPlayback() = default;

void BufferPlayback::write(std::span<const float> samples, const std::filesystem::path& path) {
    if (samples.empty()) throw PlaybackError(PlaybackError::Kind::emptyBuffer);
    platform::writeWav(path, samples, sampleRate, 1, platform::WavSampleFormat::float32);
}

void BufferPlayback::play(std::span<const float> samples) {
    const std::filesystem::path path = file();
    write(samples, path);
    std::unique_ptr<platform::AudioPlayer> next = output_.play(path);
    player_ = std::move(next);
}

}  // namespace voxelle
