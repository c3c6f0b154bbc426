/*
 * Tests strings of fixed capacity: text that is too long is cut one short of the capacity, a
 * terminator follows it, and the return value tells whether everything fitted. One template runs a
 * table of lengths over wide and narrow buffers. Later tests cover text taken from the buffer
 * itself and raw writes through data(), after which SyncLength must set the length.
 */
#include "common/fixed_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

static_assert(WideText::kMaxLength == 255);
static_assert(WidePath::kMaxLength == 259);
static_assert(NarrowText::kMaxLength == 255);
static_assert(NarrowPath::kMaxLength == 259);

struct LengthCase {
  const char* name;
  std::size_t capacity;
  std::size_t input;
  std::size_t kept;
  bool fits;
};

template <typename Buffer>
void CheckAssignAndAppend(const LengthCase& c) {
  using Char = typename Buffer::value_type;
  const std::basic_string<Char> text(c.input, Char('x'));
  Buffer assigned;
  EXPECT_EQ(assigned.Assign(text), c.fits);
  EXPECT_EQ(assigned.size(), c.kept);
  EXPECT_EQ(assigned.c_str()[assigned.size()], Char());
  EXPECT_EQ(assigned.view(), std::basic_string_view<Char>(text).substr(0, c.kept));

  // The same total reached in two steps cuts at the same place.
  Buffer appended;
  // The cap of 100 keeps the first append within each capacity. For 1000 characters, half would be
  // 500 and already overflow; with 100, the cut falls in the second append.
  const std::size_t half = std::min<std::size_t>(c.input / 2, 100);
  EXPECT_TRUE(appended.Append(std::basic_string_view<Char>(text).substr(0, half)));
  EXPECT_EQ(appended.Append(std::basic_string_view<Char>(text).substr(half)), c.fits);
  EXPECT_EQ(appended, assigned.view());

  // Once full, one more character is refused and the text stays.
  Buffer full(text);
  // With 254 characters in a capacity of 256 the 'y' still fits and the size becomes 255; with 255
  // it is refused.
  EXPECT_EQ(full.Append(Char('y')), c.kept < c.capacity - 1);
  EXPECT_EQ(full.size(), std::min(c.input + 1, c.capacity - 1));
}

TEST(FixedString, CutsExactlyAtTheDesignLimits) {
  const LengthCase cases[] = {
      {"text 254", 256, 254, 254, true}, {"text 255", 256, 255, 255, true},
      {"text 256", 256, 256, 255, false}, {"text 1000", 256, 1000, 255, false},
      {"path 258", 260, 258, 258, true}, {"path 259", 260, 259, 259, true},
      {"path 260", 260, 260, 259, false}, {"path 0", 260, 0, 0, true},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.capacity == 256) {
      CheckAssignAndAppend<WideText>(c);
      CheckAssignAndAppend<NarrowText>(c);
    } else {
      CheckAssignAndAppend<WidePath>(c);
      CheckAssignAndAppend<NarrowPath>(c);
    }
  }
}

TEST(FixedString, AppendingItsOwnTextIsSafe) {
  WideString<8> s(u"abc");
  EXPECT_TRUE(s.Append(s.view()));
  EXPECT_EQ(s, u"abcabc");
  // Seven characters fit. Six are there, so only the first of the six appended ones is kept.
  EXPECT_FALSE(s.Append(s.view()));
  EXPECT_EQ(s, u"abcabca");
  // Source and destination overlap here, shifted by two characters.
  EXPECT_TRUE(s.Assign(s.view().substr(2)));
  EXPECT_EQ(s, u"cabca");
}

TEST(FixedString, RawFillsAreBoundedByTheTerminatorOrTheCapacity) {
  WideString<6> s;
  // The literal has six units including its own terminator, so it fills the buffer; the zero at
  // index 2 ends the text.
  const char16_t fill[] = u"ab\0cd";
  std::copy_n(fill, 6, s.data());
  s.SyncLength();
  EXPECT_EQ(s, u"ab");

  // A writer that leaves no terminator: the text is cut, never read beyond.
  std::fill_n(s.data(), 6, u'z');
  s.SyncLength();
  EXPECT_EQ(s, u"zzzzz");
  EXPECT_EQ(s.c_str()[5], u'\0');

  s.SetLength(100);
  EXPECT_EQ(s.size(), 5u);
  s.Truncate(2);
  EXPECT_EQ(s, u"zz");
  // Truncate can only shorten, so 4 leaves the two characters alone.
  s.Truncate(4);
  EXPECT_EQ(s, u"zz");
  s.Clear();
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(s.c_str()[0], u'\0');
}

}  // namespace
}  // namespace qb
