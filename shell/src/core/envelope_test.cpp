/*
 * Tests of the envelope code: reading items by length and by line, and refusing broken text. Also
 * fitting an oversized event by shortening texts and removing parts, cutting texts at character
 * boundaries, and rewriting only envelopes that hold an oversized event.
 */
#include "core/envelope.hpp"

#include <gtest/gtest.h>

namespace shell::detail {
namespace {

using namespace std::string_literals;

TEST(Envelope, ReadsItemsByLengthOrByLineAndRefusesWhatIsNotOne) {
  // The attachment's payload holds a newline and a zero byte and is read by its length. The
  // session item has no length and is read to its line's end. The last item ends the text with no
  // newline.
  const std::string text = "{\"event_id\":\"1\"}\n"
                           "{\"type\":\"attachment\",\"length\":5,\"filename\":\"a.bin\"}\na\nb\0c\n"
                           "{\"type\":\"session\"}\n{\"sid\":\"x\"}\n"
                           "{\"type\":\"event\",\"length\":2}\n{}"s;
  auto view = read_envelope(text);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->header, "{\"event_id\":\"1\"}");
  ASSERT_EQ(view->items.size(), 3u);
  EXPECT_EQ(view->items[0].type(), "attachment");
  EXPECT_EQ(view->items[0].payload, std::string_view("a\nb\0c", 5));
  EXPECT_EQ(view->items[1].payload, "{\"sid\":\"x\"}");
  EXPECT_EQ(view->items[2].payload, "{}");
  // Written again it is the same envelope, lengths given and other fields kept.
  auto again = read_envelope(write_envelope(view->header, view->items));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->items[0].header["filename"], "a.bin");
  // The session item gains a length on writing: its payload {"sid":"x"} is 11 bytes.
  EXPECT_EQ(again->items[1].header["length"], 11);

  const char* not_envelopes[] = {
      "",
      "{}",                                              // no item
      "[]\n{\"type\":\"event\"}\n{}",                    // the header is no object
      "{}\n{\"type\":\"event\",\"length\":9}\n{}\n",      // shorter than it says
      "{}\n{\"type\":\"event\",\"length\":1}\n{}\n",      // longer than it says
      "{}\n{\"type\":\"event\",\"length\":-1}\n{}\n",
      "{}\n{\"length\":2}\n{}\n",                        // no type
      "{}\nnot json\n{}\n",
  };
  for (const char* text : not_envelopes) EXPECT_FALSE(read_envelope(text)) << text;
}

TEST(Envelope, AnEventOverTheLimitIsTrimmedLargestPartsFirstAndSaysSo) {
  Json event{{"event_id", "0123"}, {"level", "error"}, {"release", "kestrelon-desktop@2.0.32"},
             {"message", {{"formatted", "short"}}}, {"extra", {{"kept", "yes"}}}};
  Json breadcrumbs = Json::array();
  for (int i = 0; i < 40; ++i) breadcrumbs.push_back({{"message", std::string(6'000, 'a' + i % 26)}, {"index", i}});
  event["breadcrumbs"] = {{"values", breadcrumbs}};
  event["contexts"] = {{"huge", std::string(5'000, 'z')}};
  Json unchanged = event;
  EXPECT_FALSE(fit_event(unchanged, 1'000'000)) << "an event within the limit is left alone";
  EXPECT_EQ(unchanged, event);

  // A limit of 100,000 leaves a target of 95,904. Texts stay under 8,192 bytes, so none is
  // shortened. Each breadcrumb of about 6,000 bytes outweighs the 5,000-byte contexts, so about 25
  // breadcrumbs go and the contexts stay.
  ASSERT_TRUE(fit_event(event, 100'000));
  EXPECT_LE(dump_json(event).size(), 100'000u);
  EXPECT_EQ(event["event_id"], "0123");
  EXPECT_EQ(event["message"]["formatted"], "short");
  EXPECT_EQ(event["extra"]["kept"], "yes");
  const auto& note = event["extra"]["trimmed_to_size_limit"];
  EXPECT_EQ(note["limit_bytes"], 100'000);
  // Forty breadcrumbs of 6,000 characters each make at least 240,000 bytes.
  EXPECT_GT(note["original_bytes"].get<std::size_t>(), 240'000u);
  EXPECT_GT(note["removed_parts"].get<std::size_t>(), 0u);
  // Breadcrumbs, the largest parts, went before the smaller contexts; the rest keep their order.
  EXPECT_TRUE(event.contains("contexts"));
  auto kept = event["breadcrumbs"]["values"];
  EXPECT_LT(kept.size(), 40u);
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1]["index"], kept[i]["index"]);
}

TEST(Envelope, LongTextsAreCutAtACharacterAndNeverMakeBadJson) {
  // Shortening to 14 cuts at 11. In "a", byte 11 is the second byte of the two-byte letter, so the
  // cut steps back to 10. The 32-byte text in "b" is shortened too and keeps its bytes that are
  // not UTF-8.
  Json value{{"a", std::string(10, 'x') + "\xc3\xa9" + std::string(10, 'y')}, {"b", {"\xff\xfe" + std::string(30, 'q')}}};
  EXPECT_EQ(shorten_texts(value, 14), 2u);
  EXPECT_EQ(value["a"], "xxxxxxxxxx...");  // the two-byte letter is not split
  EXPECT_NO_THROW((void)dump_json(value)) << "bytes that are not UTF-8 are replaced";
}

TEST(Envelope, OnlyEnvelopesWithAnOversizedEventAreWrittenAgain) {
  std::string small = "{\"a\":1}\n{\"type\":\"event\",\"length\":2}\n{}\n";
  EXPECT_EQ(fit_envelope(small), small);
  std::string page_bytes = "not an envelope at all";
  EXPECT_EQ(fit_envelope(page_bytes), page_bytes);

  // The event item has no length and is read by line. Its 3,000,000-byte message is cut to 8,192
  // bytes, which alone brings it under the limit. The 2,000,000-byte attachment is not an event,
  // so it is never fitted.
  Json event{{"event_id", "1"}, {"message", {{"formatted", std::string(3'000'000, 'm')}}}};
  std::string attachment(2'000'000, '\0');
  std::string large = "{\"event_id\":\"1\"}\n" + Json{{"type", "event"}}.dump() + "\n" + dump_json(event) + "\n" +
                      Json{{"type", "attachment"}, {"length", attachment.size()}}.dump() + "\n" + attachment + "\n";
  auto fitted = fit_envelope(large);
  auto view = read_envelope(fitted);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->items.size(), 2u);
  EXPECT_LE(view->items[0].payload.size(), MAX_EVENT_BYTES);
  EXPECT_EQ(view->items[1].payload, attachment) << "attachments within the envelope's limit go as they are";
}

}  // namespace
}  // namespace shell::detail
