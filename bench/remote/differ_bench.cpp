// The tile differ at common screen sizes: how long one capture takes to
// become a frame, as a share of the agent's 50 ms frame period, and how big
// the frame is. Screens are synthetic: "interface" is a desktop of windows
// with title bars, text and icons (flat areas, sharp edges), "noise" is
// random bytes (the worst case for the compressor).
//
// Each case runs twice, side by side: "single" is the differ on the
// agent's thread alone (one unbroken DEFLATE stream, as before frames were
// shared out), "parallel" the differ as the agent makes it (one thread per
// core, the stream made in pieces). The last lines print parallel against
// single for each case.
//
//   remote_differ_bench [--benchmark_filter=1920x1080]
//
// Times are wall-clock per frame. Counters: tick% = wall time per frame /
// 50 ms (above 100 the agent drops frames), cpu% = CPU time of the whole
// process per frame / 50 ms, kB = compressed frame size, ratio = raw size /
// compressed size.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <map>

#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "internal/remote/differ.h"

namespace zarkel::remote {
namespace {

constexpr double kTickSeconds = 0.050;

struct Screen {
  uint32_t w, h;
  std::vector<uint8_t> px;  // capture format: b, g, r, x
  Screen(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(size_t{w_} * h_ * 4) {}
  void Set(uint32_t x, uint32_t y, uint32_t rgb) {
    uint8_t* p = &px[(size_t{y} * w + x) * 4];
    p[0] = rgb & 0xff;
    p[1] = (rgb >> 8) & 0xff;
    p[2] = (rgb >> 16) & 0xff;
    p[3] = 0;
  }
  void Fill(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t rgb) {
    for (uint32_t y = y0; y < std::min(y1, h); ++y) {
      for (uint32_t x = x0; x < std::min(x1, w); ++x) Set(x, y, rgb);
    }
  }
};

// A desktop: a gradient background and overlapping windows full of text
// lines; `theme` shifts every colour, so two themes differ in every tile.
Screen Interface(uint32_t w, uint32_t h, int theme, uint32_t seed = 7) {
  Screen s(w, h);
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t v = 0x20 + y * 0x60 / h + theme;
    s.Fill(0, y, w, y + 1, v << 16 | (v + 0x10) << 8 | 0x80);
  }
  const uint32_t windows = 6;
  for (uint32_t i = 0; i < windows; ++i) {
    uint32_t x0 = pick(0, w * 2 / 3), y0 = pick(0, h * 2 / 3);
    uint32_t x1 = x0 + pick(w / 4, w / 2), y1 = y0 + pick(h / 4, h / 2);
    s.Fill(x0, y0, x1, y0 + 28, 0x3a3f4b + theme);             // title bar
    s.Fill(x0, y0 + 28, x1, y1, 0xfafafa - theme * 0x010101);  // body
    for (uint32_t ty = y0 + 40; ty + 12 < std::min(y1, h); ty += 18) {
      uint32_t tx = x0 + 12;
      while (tx + 60 < std::min(x1, w)) {
        uint32_t glyphs = pick(2, 9);
        for (uint32_t g = 0; g < glyphs; ++g, tx += 7) {
          uint32_t bits = pick(0, 0xffff);
          for (uint32_t gy = 0; gy < 10; ++gy) {
            for (uint32_t gx = 0; gx < 6; ++gx) {
              if ((bits >> ((gy * 6 + gx) % 16)) & 1) {
                uint32_t grey = (gx == 0 || gx == 5) ? 0x909090 : 0x202020 + theme;
                s.Set(tx + gx, ty + gy, grey);
              }
            }
          }
        }
        tx += 8;  // a space
        if (pick(0, 30) == 0) {
          s.Fill(tx, ty, tx + 12, ty + 12, pick(0, 0xffffff));  // an icon
          tx += 16;
        }
      }
    }
  }
  return s;
}

Screen Noise(uint32_t w, uint32_t h, uint32_t seed) {
  Screen s(w, h);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < s.px.size(); i += 4) {
    uint32_t v = rng();
    std::memcpy(&s.px[i], &v, 4);
  }
  return s;
}

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The case being run: its name, its mode and the differ's threads.
struct Case {
  std::string id, mode;
  unsigned threads = 1;
};
Case& Current() {
  static Case c;
  return c;
}

// Wall seconds per frame of each case and mode, for the closing comparison.
std::map<std::string, std::map<std::string, double>>& PerFrame() {
  static std::map<std::string, std::map<std::string, double>> m;
  return m;
}

// Runs the differ over the given captures in turn (after a first frame of
// the first one), reporting the frames as counters.
void Run(benchmark::State& state, const std::vector<std::span<const uint8_t>>& captures, uint32_t w,
         uint32_t h, const std::function<void(size_t)>& before = nullptr) {
  Differ d(w, h, Current().threads);
  (void)d.Update(captures[0]);
  size_t i = 0, frames = 0, bytes = 0, raw = 0;
  const double cpu_start = ProcessCPUSeconds();
  const double wall_start = WallSeconds();
  for (auto _ : state) {
    ++i;
    if (before) before(i);
    auto f = d.Update(captures[i % captures.size()]);
    if (f) {
      ++frames;
      bytes += f->data.size();
      raw += f->raw;
    }
    benchmark::DoNotOptimize(f);
  }
  const double wall = (WallSeconds() - wall_start) / double(i);
  PerFrame()[Current().id][Current().mode] = wall;
  state.counters["tick%"] = wall / kTickSeconds * 100;
  state.counters["cpu%"] = (ProcessCPUSeconds() - cpu_start) / double(i) / kTickSeconds * 100;
  state.counters["frames"] = benchmark::Counter(double(frames) / double(i));
  state.counters["kB"] = frames ? double(bytes) / frames / 1000 : 0;
  state.counters["ratio"] = bytes ? double(raw) / double(bytes) : 0;
}

void Idle(benchmark::State& state, uint32_t w, uint32_t h) {
  Screen a = Interface(w, h, 0);
  Run(state, {a.px}, w, h);
}

void OneTile(benchmark::State& state, uint32_t w, uint32_t h) {
  Screen a = Interface(w, h, 0);
  // A blinking caret in the middle of the screen.
  uint8_t* caret = &a.px[(size_t{h / 2} * w + w / 2) * 4];
  Run(state, {a.px}, w, h, [caret](size_t) { caret[0] ^= 0xff; });
}

void Scrolling(benchmark::State& state, uint32_t w, uint32_t h) {
  // A page taller than the screen, seen through a window that moves down
  // 24 rows a frame: consecutive windows are consecutive bytes.
  constexpr uint32_t kStep = 24, kFrames = 32;
  Screen page = Interface(w, h + kStep * kFrames, 0, 11);
  std::vector<std::span<const uint8_t>> views;
  const size_t stride = size_t{w} * 4;
  for (uint32_t f = 0; f < kFrames; ++f) {
    views.emplace_back(page.px.data() + f * kStep * stride, stride * h);
  }
  Run(state, views, w, h);
}

void FullInterface(benchmark::State& state, uint32_t w, uint32_t h) {
  Screen a = Interface(w, h, 0), b = Interface(w, h, 1);
  Run(state, {a.px, b.px}, w, h);
}

void FullNoise(benchmark::State& state, uint32_t w, uint32_t h) {
  Screen a = Noise(w, h, 1), b = Noise(w, h, 2);
  Run(state, {a.px, b.px}, w, h);
}

void Register() {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};
  const std::pair<const char*, void (*)(benchmark::State&, uint32_t, uint32_t)> cases[] = {
      {"idle", Idle},
      {"one_tile", OneTile},
      {"scrolling", Scrolling},
      {"full_interface", FullInterface},
      {"full_noise", FullNoise},
  };
  for (auto [w, h] : sizes) {
    for (auto [name, fn] : cases) {
      const std::string id = std::to_string(w) + "x" + std::to_string(h) + "/" + name;
      // 1 thread: the single stream; 0: one thread per core, as the agent.
      for (unsigned threads : {1u, 0u}) {
        const std::string mode = threads == 1 ? "single" : "parallel";
        benchmark::RegisterBenchmark(("Differ/" + id + "/" + mode).c_str(),
                                     [=](benchmark::State& state) {
                                       Current() = {id, mode, threads};
                                       fn(state, w, h);
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

// Parallel against single, case by case: the wall time per frame of each
// and the speed-up.
void Compare() {
  std::printf("\n%-28s %10s %12s %9s\n", "case", "single ms", "parallel ms", "speed-up");
  for (const auto& [id, modes] : PerFrame()) {
    auto single = modes.find("single"), parallel = modes.find("parallel");
    if (single == modes.end() || parallel == modes.end()) continue;
    std::printf("%-28s %10.3f %12.3f %8.2fx\n", id.c_str(), single->second * 1e3,
                parallel->second * 1e3, single->second / parallel->second);
  }
}

}  // namespace
}  // namespace zarkel::remote

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zarkel::remote::Register();
  benchmark::RunSpecifiedBenchmarks();
  zarkel::remote::Compare();
  benchmark::Shutdown();
  return 0;
}
