/*
 * Checks StringValue through its COM methods and its C++ ones, chiefly for where a text ends.
 * AuxServices creates the object with one reference, which Owned gives back at the end of the
 * test. Contents are mostly compared through Read, which goes by the BSTR's stored length and so
 * shows zeros inside the text. An empty value reads as a null BSTR.
 */
#include <gtest/gtest.h>

#include <string>

#include "com/AuxStringValue.h"
#include "com/StringValue.h"

using namespace qk;
using namespace qk::com;

namespace {

// The marker keeps a null BSTR distinct from an allocated one of length zero.
std::u16string Read(StringValue* v) {
  BSTR b = nullptr;
  EXPECT_EQ(v->get_Text(&b), S_OK);
  std::u16string s = b ? std::u16string(qk::AsU16(b), SysStringLen(b)) : u"<null>";
  SysFreeString(b);
  return s;
}

// Releases the object even when a failed ASSERT leaves the test early.
struct Owned {
  StringValue* v = nullptr;
  ~Owned() {
    if (v) v->Release();
  }
};

TEST(StringValue, NewValueIsEmpty) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(nullptr, &o.v), S_OK);
  // Starts at the opposite of the expected answer, so a getter that writes nothing is noticed.
  VARIANT_BOOL empty = VARIANT_FALSE;
  EXPECT_EQ(o.v->get_IsEmpty(&empty), S_OK);
  EXPECT_EQ(empty, VARIANT_TRUE);
  int len = -1;
  EXPECT_EQ(o.v->get_Length(&len), S_OK);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(Read(o.v), u"<null>");
  EXPECT_EQ(o.v->get_Text(nullptr), E_POINTER);
  EXPECT_EQ(o.v->get_IsEmpty(nullptr), E_POINTER);
  EXPECT_EQ(o.v->get_Length(nullptr), E_POINTER);
  EXPECT_EQ(o.v->GetClassId(nullptr), E_POINTER);
}

TEST(StringValue, CreatorTakesTextUpToItsTerminator) {
  Owned o;
  EXPECT_EQ(AuxServices::CreateStringValue(u"abc", nullptr), E_POINTER);
  ASSERT_EQ(AuxServices::CreateStringValue(u"abc\0def", &o.v), S_OK);
  EXPECT_EQ(Read(o.v), u"abc");
  EXPECT_EQ(o.v->RefCount(), 1);
}

TEST(StringValue, PutTextStopsAtAnEmbeddedZero) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(nullptr, &o.v), S_OK);
  const char16_t raw[] = u"ab\0cd";
  // The BSTR's stored length is 5, yet put_Text keeps only the two characters before the zero.
  BSTR b = qk::AllocBstr(raw, 5);
  EXPECT_EQ(o.v->put_Text(b), S_OK);
  SysFreeString(b);
  EXPECT_EQ(Read(o.v), u"ab");
  EXPECT_EQ(o.v->put_Text(nullptr), S_OK);
  EXPECT_EQ(o.v->Length(), 0);
}

TEST(StringValue, SetTextLenRules) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(nullptr, &o.v), S_OK);
  struct Case {
    const char16_t* text;
    int length;
    std::u16string expect;
  } cases[] = {
      {u"abcdef", 3, u"abc"},
      {u"abcdef", -1, u"abcdef"},
      {u"xyz", 0, u"<null>"},
      {nullptr, 5, u"<null>"},
      {u"\0secret", 7, std::u16string(u"\0secret", 7)},  // a leading zero survives with an explicit length
  };
  // One object serves all cases, so each call must also replace what the last one left.
  for (const Case& c : cases) {
    EXPECT_EQ(o.v->SetTextLen(qk::AsOle(c.text), c.length), S_OK);
    EXPECT_EQ(Read(o.v), c.expect);
  }
}

TEST(StringValue, OwnTextChangesNothing) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(u"hello", &o.v), S_OK);
  // The value's own text pointer counts as no change: the 2 is ignored rather than cutting the
  // text to "he".
  EXPECT_EQ(o.v->SetTextLen(qk::AsOle(o.v->Text()), 2), S_OK);
  EXPECT_EQ(Read(o.v), u"hello");
}

TEST(StringValue, TextFromInsideItselfIsCopiedSafely) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(u"0123456789abcdefghijklmnopqrstuvwxyz", &o.v), S_OK);
  // A longer text from inside the old block: the block may move or be freed while it is copied.
  EXPECT_TRUE(o.v->SetText(o.v->Text() + 1, 30));
  EXPECT_EQ(Read(o.v), u"123456789abcdefghijklmnopqrstu");
  // In the current text 'a' is at index 9, so +10 starts at 'b', and -1 takes the 20 characters up
  // to the terminator.
  EXPECT_TRUE(o.v->SetText(o.v->Text() + 10, -1));
  EXPECT_EQ(Read(o.v), u"bcdefghijklmnopqrstu");
}

TEST(StringValue, ClearEmpties) {
  Owned o;
  ASSERT_EQ(AuxServices::CreateStringValue(u"x", &o.v), S_OK);
  EXPECT_EQ(o.v->Clear(), S_OK);
  VARIANT_BOOL empty = VARIANT_FALSE;
  EXPECT_EQ(o.v->get_IsEmpty(&empty), S_OK);
  EXPECT_EQ(empty, VARIANT_TRUE);
}

}  // namespace
