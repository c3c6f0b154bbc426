// The virtual clock: one tick count for the whole machine, in clock.json.
// Sleeps return at once, move the clock on and are listed, so a program's
// pacing can be checked without waiting for it.

#include <thread>

#include "core.h"
#include "text.h"

namespace qb::sim {

namespace {

constexpr char kClockFile[] = "clock.json";
// The C runtime time of tick 0 (2011-01-01 00:00:00 UTC).
constexpr std::int64_t kStartUnixTime = 1293840000;

class SimClock : public Clock {
 public:
  explicit SimClock(Core& core) : core_(core) {}

  void Sleep(std::uint32_t milliseconds) override {
    AdvanceClock(core_, milliseconds, true);
    // Let other threads run, as a real sleep would.
    std::this_thread::yield();
  }

  std::uint32_t GetTickCount() override { return core_.TickCount(); }

  std::int64_t GetUnixTime() override {
    std::int64_t tick = 0;
    core_.folder.Locked([&] { tick = core_.folder.Read(kClockFile).get("tick").asInt(0); });
    return kStartUnixTime + tick / 1000;
  }

 private:
  Core& core_;
};

}  // namespace

void AdvanceClock(Core& core, std::uint32_t milliseconds, bool recordAsSleep) {
  core.folder.Update(kClockFile, [&](Json& clock) {
    if (!clock.isObject()) clock = Json::Object();
    std::int64_t tick = clock.get("tick").asInt(0);
    if (recordAsSleep) {
      Json record = Json::Object();
      record.set("milliseconds", Json(milliseconds));
      record.set("tick_before", Json(static_cast<std::uint32_t>(tick)));
      record.set("program", Json(ToUtf8(core.Label())));
      clock["sleeps"].push(record);
    }
    // GetTickCount wraps at 2^32 milliseconds, about 49.7 days.
    clock.set("tick", Json(static_cast<std::int64_t>((tick + milliseconds) & 0xFFFFFFFFll)));
  });
}

std::unique_ptr<Clock> MakeSimClock(Core& core) { return std::make_unique<SimClock>(core); }

}  // namespace qb::sim
