// The slow-link benchmarks' photographs, shared so that the streams
// benchmark weighs the compressors on the very pictures the link carries.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

// A photo-like picture: smooth shading over the whole area with a grain of
// its own in every pixel, so that little repeats exactly while neighbours
// stay close, as in a photograph or a video frame.
inline uint32_t PhotoPixel(int x, int y, int seed) {
    const double phase = seed * 0.37;
    uint32_t grain = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(seed) * 83492791u;
    grain ^= grain >> 13, grain *= 0x5bd1e995u, grain ^= grain >> 15;
    const double channels[3] = {
        128 + 70 * std::sin(x * 0.0041 + phase) + 40 * std::sin(y * 0.0097 - phase * 1.3),
        128 + 60 * std::sin((x + y) * 0.0053 + phase * 0.7) + 45 * std::cos(x * 0.011 - y * 0.006 + phase),
        128 + 80 * std::cos(y * 0.0037 + phase * 0.5) + 30 * std::sin((x - y) * 0.0171 + phase * 2)};
    uint32_t rgb = 0;
    for (int channel = 0; channel < 3; ++channel) {
        const int noise = int((grain >> (channel * 8)) % 13) - 6;
        rgb = rgb << 8 | uint32_t(std::clamp(int(channels[channel]) + noise, 0, 255));
    }
    return rgb;
}

// The photograph benchmark's stand-in when the corpus photograph is
// missing: a smooth picture with a fine grain, row after row.
inline std::vector<uint32_t> GrainedGradient(int width, int height) {
    std::vector<uint32_t> picture(size_t(width) * height);
    std::mt19937 random(5);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t r = uint32_t(x * 255 / width), g = uint32_t(y * 255 / height), b = uint32_t((x + y) % 256);
            picture[size_t(y) * width + x] = (r << 16 | g << 8 | b) ^ (random() & 0x030303);
        }
    return picture;
}
