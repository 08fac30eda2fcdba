// Type codes, item flags and comparison flags of settings items. The numbers are part of every
// persisted form that stores a type code, so they never change.
#pragma once

#include <cstdint>

namespace qk::settings {

// Type codes.
inline constexpr int32_t kTypeNone = 0;  // the null item, an unresolved accessor
inline constexpr int32_t kTypeBool = 1;
inline constexpr int32_t kTypeInt = 2;
inline constexpr int32_t kTypeInt64 = 3;
inline constexpr int32_t kTypeDouble = 4;
inline constexpr int32_t kTypeString = 5;
inline constexpr int32_t kTypeStream = 6;
inline constexpr int32_t kTypeObject = 7;
inline constexpr int32_t kTypeContainer = 0x1000;  // asks for any container; no item has it
inline constexpr int32_t kTypeArray = 0x1001;
inline constexpr int32_t kTypeDictionary = 0x1002;

// Item flags.
inline constexpr uint32_t kFlagAssigned = 0x1;   // written or loaded, not left at its default
inline constexpr uint32_t kFlagTemporary = 0x2;  // never loaded, never written
inline constexpr uint32_t kFlagResetProof = 0x4;
inline constexpr uint32_t kFlagNotCopied = 0x8;  // container copies skip it
inline constexpr uint32_t kFlagModified = 0x10;  // modified since the last save
inline constexpr uint32_t kFlagStale = 0x20;     // the saved form may hold members it no longer has
inline constexpr uint32_t kFlagsChanged = kFlagAssigned | kFlagModified;

// Comparison flags of Equals.
inline constexpr uint32_t kCompareStreamsEqual = 0x2;
inline constexpr uint32_t kCompareObjectsEqual = 0x4;
inline constexpr uint32_t kCompareNoCase = 0x10;
inline constexpr uint32_t kCompareMissingIfDefault = 0x100;
inline constexpr uint32_t kCompareMissingIfTemporary = 0x10000;

// Flags of Destroy.
inline constexpr uint32_t kDestroyFree = 0x1;
inline constexpr uint32_t kDestroyKeepMemory = 0x4;

// The success status that every converting getter and setter leaves in the calling thread's slot.
inline constexpr uint32_t kStatusConverted = 0x001E065D;
// The failure a copy of containers nested deeper than kMaxCopyNesting leaves there (the system's status
// for a stack overflow).
inline constexpr uint32_t kStatusNestedTooDeep = 0x800703E9;
// What a save answers for a double that is not a number or infinite: neither the file's reals nor JSON
// numbers can hold one, and writing anything else in its place would lose it unnoticed.
inline constexpr uint32_t kStatusNotFinite = 0x8007000D;
// Copies recurse once per container level (about 600 bytes of stack each in the optimised build); a
// deeper tree is refused so that a copy takes at most a third of a 1 MB thread stack. The JSON form holds
// no deeper tree either.
inline constexpr int kMaxCopyNesting = 512;

// A wide text of known length; a negative length means up to the terminating null.
struct TextView {
  const char16_t* text;
  int32_t length;
};

}  // namespace qk::settings
