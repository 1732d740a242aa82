// The JSON names of the configuration's enumerations, in declaration order: what the file
// form writes, what the readers accept and what "expected one of" messages list.
#pragma once

#include "config/config.h"
#include "util/enum_names.h"

namespace quarvelline {

// Maps each listed enumerator to the text that stands for it in JSON, with one EnumNames
// specialisation per enumeration. The order of a table is the order in which messages list the
// names, and changing a string changes what stored files must contain. A new enumerator needs its
// own row here, and a specialisation must be visible before the first use of EnumNames for its
// type.
template <>
struct EnumNames<AutoImportMode> {
  // The size is spelled out: a row too many does not compile, but a row too few does and leaves a
  // value-initialised entry at the end.
  static constexpr std::array<EnumName<AutoImportMode>, 3> table{{
      {AutoImportMode::Never, "Never"},
      {AutoImportMode::AnyCard, "AnyCard"},
      {AutoImportMode::AllowList, "AllowList"},
  }};
};
template <>
struct EnumNames<ImportMode> {
  static constexpr std::array<EnumName<ImportMode>, 2> table{{
      {ImportMode::Serial, "Serial"},
      {ImportMode::Parallel, "Parallel"},
  }};
};
template <>
struct EnumNames<ChecksumAlgorithm> {
  static constexpr std::array<EnumName<ChecksumAlgorithm>, 1> table{{
      {ChecksumAlgorithm::Blake3, "Blake3"},
  }};
};
template <>
struct EnumNames<TimePriority> {
  static constexpr std::array<EnumName<TimePriority>, 3> table{{
      {TimePriority::NewestFirst, "NewestFirst"},
      {TimePriority::OldestFirst, "OldestFirst"},
      {TimePriority::NoPreference, "NoPreference"},
  }};
};
template <>
struct EnumNames<CopyPriority> {
  static constexpr std::array<EnumName<CopyPriority>, 3> table{{
      {CopyPriority::JpegFirst, "JpegFirst"},
      {CopyPriority::RawFirst, "RawFirst"},
      {CopyPriority::NoPriority, "NoPriority"},
  }};
};
template <>
struct EnumNames<DuplicateStrategy> {
  static constexpr std::array<EnumName<DuplicateStrategy>, 3> table{{
      {DuplicateStrategy::PreserveBoth, "PreserveBoth"},
      {DuplicateStrategy::OverwriteIfTimeMatches, "OverwriteIfTimeMatches"},
      {DuplicateStrategy::AlwaysOverwrite, "AlwaysOverwrite"},
  }};
};
template <>
struct EnumNames<TransferMode> {
  static constexpr std::array<EnumName<TransferMode>, 2> table{{
      {TransferMode::Copy, "Copy"},
      {TransferMode::Move, "Move"},
  }};
};

// This list is written by hand, so a table for another enumeration is checked only once it has its
// own term here.
static_assert(enum_names_are_unique<AutoImportMode>() && enum_names_are_unique<ImportMode>() &&
              enum_names_are_unique<ChecksumAlgorithm>() && enum_names_are_unique<TimePriority>() &&
              enum_names_are_unique<CopyPriority>() && enum_names_are_unique<DuplicateStrategy>() &&
              enum_names_are_unique<TransferMode>());

}  // namespace quarvelline
