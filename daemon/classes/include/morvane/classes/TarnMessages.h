// Message rows (of the daemon's message set) and error ids of the Tarn
// client layer and the class information, and the trace call they share.
#pragma once

#include <cstdint>

// Error ids are the numbers of the texts ("2621-NNN"); rows index the set.
inline constexpr int kErrClsAttrQuery = 15, kRowClsAttrQuery = 15;          // 2621-015
inline constexpr int kErrPAttrQuery = 16, kRowPAttrQuery = 16;              // 2621-016
inline constexpr int kErrAttrQueryTimeout = 17, kRowAttrQueryTimeout = 17;  // 2621-017
inline constexpr int kErrCallFailed = 18, kRowCallFailed = 18;              // 2621-018
inline constexpr int kErrRegTimeout = 19, kRowRegTimeout = 19;              // 2621-019
inline constexpr int kErrEventReg = 22, kRowEventReg = 22;                  // 2621-022
inline constexpr int kErrInvalidRH = 102, kRowInvalidRH = 53;               // 2621-102
inline constexpr int kErrNoCtrlInterface = 103, kRowNoCtrlInterface = 54;   // 2621-103
inline constexpr int kErrInvalidClassId = 105, kRowInvalidClassId = 56;     // 2621-105
inline constexpr int kErrInvalidRsrcType = 106, kRowInvalidRsrcType = 57;   // 2621-106
inline constexpr int kErrFixedNoNode = 107, kRowFixedNoNode = 58;           // 2621-107
inline constexpr int kErrFixedManyNodes = 109, kRowFixedManyNodes = 60;     // 2621-109
inline constexpr int kErrNoOpState = 116, kRowNoOpState = 67;               // 2621-116
inline constexpr int kErrTargetNotValid = 151, kRowTargetNotValid = 76;     // 2621-151

// System-log templates of a failed class query.
inline constexpr int kTmplClsQueryFailedStartup = 33;  // MORVANE_2621_512_ER
inline constexpr int kTmplClsQueryFailed = 34;         // MORVANE_2621_513_I

// Trace point of the layer's text records.
inline constexpr std::uint32_t kTpTarnLayer = 600;

// A text record in the daemon's trace (Info); nothing while there is none.
void tarnTrace(std::uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
