// Status codes: every outcome of a run. The modem sends some of the same
// numbers as status bytes; the operator sees them in the messages and as the
// exit code.
#pragma once

#include <cstdint>

constexpr int16_t kAbortedByUser = 1;
constexpr int16_t kContinue = 2;
constexpr int16_t kUsageShown = 3;
constexpr int16_t kUnknownParameter = 4;
constexpr int16_t kNonHexNumber = 5;
constexpr int16_t kAddressSyntax = 6;
constexpr int16_t kUnsupportedRate = 7;
constexpr int16_t kRateSyntax = 8;
constexpr int16_t kUnsupportedCom = 9;
constexpr int16_t kComSyntax = 10;
constexpr int16_t kUnsupportedIrq = 11;
constexpr int16_t kIrqSyntax = 12;
constexpr int16_t kNotResponding = 13;
constexpr int16_t kHandshakeComplete = 14;
constexpr int16_t kHandshakeFailed = 15;
constexpr int16_t kPlatformRefused = 16;
constexpr int16_t kCountryRefused = 18;
constexpr int16_t kDownloadOk = 20;
constexpr int16_t kEraseStarted = 21;
constexpr int16_t kEraseComplete = 22;
constexpr int16_t kLookingForModem = 23;
constexpr int16_t kBadLineChecksum = 24;
constexpr int16_t kBadCrc = 25;
constexpr int16_t kInterGapTimeout = 26;
constexpr int16_t kBlockEraseError = 27;
constexpr int16_t kWriteError = 28;
constexpr int16_t kBadVoltage = 29;
constexpr int16_t kImageCorrupted = 30;
constexpr int16_t kUnexpectedByte = 32;
