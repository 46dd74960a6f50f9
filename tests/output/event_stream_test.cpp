#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "output/event.h"
#include "output/json.h"
#include "driver/listen.h"
#include "output/stream.h"
#include "support/process.h"

namespace listener {
namespace {

using test::runInChild;

std::set<std::string> keysOf(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& item : object.items()) keys.insert(item.key());
  return keys;
}

struct WriteCase {
  const char* name;
  Event event;
  const char* bytes;  // the exact JSON text, none when the event is dropped
};

TEST(EventStream, WritesEachEventInItsExactForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const WriteCase cases[] = {
      {"ready", events::ready(), R"({"type":"ready"})"},
      {"status", events::status(), R"({"type":"status","text":"Getting the speech model ready"})"},
      {"escapes", events::partial("a\nb\tc\"d\\e\x01\x1f\x7f"),
       R"({"type":"partial","text":"a\nb\tc\"d\\e\u0001\u001f\u007f"})"},
      {"slashes", events::error(messages::couldntRead("/tmp/a b/c.wav", "No such file or directory")),
       R"({"type":"error","message":"Couldn't read \/tmp\/a b\/c.wav: No such file or directory"})"},
      {"utf8", events::partial("café naïve \xF0\x9F\x8E\xA4"),
       "{\"type\":\"partial\",\"text\":\"caf\xC3\xA9 na\xC3\xAFve \xF0\x9F\x8E\xA4\"}"},
      // A lone continuation byte, a truncated sequence, an overlong form and
      // a surrogate each become U+FFFD.
      {"invalid utf8", events::partial("a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xED\xA0\x80"),
       "{\"type\":\"partial\",\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"at zero", events::final("hi", 0), R"({"type":"final","text":"hi","at":0})"},
      {"at 1.5", events::final("hi", 1.5), R"({"type":"final","text":"hi","at":1.5})"},
      {"at 1e-7", events::final("hi", 1e-7), R"({"type":"final","text":"hi","at":1e-07})"},
      {"at large", events::final("hi", 123456789.125), R"({"type":"final","text":"hi","at":123456789.125})"},
      {"at NaN", events::final("hi", nan), nullptr},
      {"at infinity", events::final("hi", inf), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = json::write(c.event);
    if (c.bytes == nullptr) {
      EXPECT_FALSE(text.has_value());
      const auto outcome = runInChild([&] { emit(c.event); });
      EXPECT_EQ(outcome.out, "");
      continue;
    }
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.bytes);
    const auto outcome = runInChild([&] { emit(c.event); });
    EXPECT_EQ(outcome.out, std::string(c.bytes) + "\n");
    EXPECT_EQ(outcome.err, "");
    // A real parser gets the values back.
    const auto parsed = nlohmann::json::parse(outcome.lines().at(0));
    for (const auto& [key, value] : c.event.entries()) {
      if (const auto* number = std::get_if<double>(&value)) {
        EXPECT_EQ(parsed.at(key).get<double>(), *number) << key;
      } else if (c.name != std::string("invalid utf8")) {
        EXPECT_EQ(parsed.at(key).get<std::string>(), std::get<std::string>(value)) << key;
      }
    }
  }
  EXPECT_EQ(runInChild([] { emit(events::ready()); }).out.size(), 17u);
}

TEST(EventStream, EventsCarryExactlyTheirKeys) {
  const std::pair<Event, std::set<std::string>> cases[] = {
      {events::status(), {"type", "text"}},
      {events::ready(), {"type"}},
      {events::partial("a"), {"type", "text"}},
      {events::final("a", 2), {"type", "text", "at"}},
      {events::error("x."), {"type", "message"}},
  };
  for (const auto& [event, keys] : cases) {
    const auto parsed = nlohmann::json::parse(*json::write(event));
    EXPECT_EQ(keysOf(parsed), keys) << parsed.dump();
  }
}

TEST(EventStream, ManyThreadsWriteWholeLinesAndLoseNone) {
  constexpr int kThreads = 8, kEach = 2000;
  const auto outcome = runInChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) {
          emit(events::final("thread " + std::to_string(t) + " line\n" + std::string(i % 300, 'x'),
                             i));
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  const auto lines = outcome.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kEach});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const auto parsed = nlohmann::json::parse(line);
    const int thread = std::stoi(parsed.at("text").get<std::string>().substr(7));
    // Each thread's lines keep their order.
    EXPECT_EQ(parsed.at("at").get<double>(), next.at(thread)++);
  }
}

TEST(EventStream, FailWritesTheLastLineAndExitsWithOne) {
  const auto outcome = runInChild([] {
    std::thread chatter([] {
      for (;;) emit(events::partial("still talking"));
    });
    usleep(20000);
    fail("Something broke.");
  });
  const auto lines = outcome.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"error","message":"Something broke."})");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
}

TEST(EventStream, WriteToClosedReaderIsDropped) {
  const auto outcome = runInChild([] {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    emit(events::ready());
    fail("Gone.");
  });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace listener
