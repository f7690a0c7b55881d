// KLOV32.dll as the Windows loader sees it: every function by name and by
// its ordinal, no ordinal 1, and calls through the addresses found.
#include <windows.h>

#include <gtest/gtest.h>

#include <klov32.h>

#include <cstdint>
#include <vector>

namespace {

// One row of the export list: the number and the undecorated name under which the same function
// must be found.
struct Export {
    WORD ordinal;
    const char *name;
};

// The rows run from 2 to 44 without a gap, and 1 stays free. A new export needs its row here: with
// 44 as the highest ordinal, NoOrdinalOutsideTheList expects 45 to be empty.
constexpr Export kExports[] = {
    {2, "klov_send_data"},
    {3, "klov_get_response"},
    {4, "klov_master_initialize"},
    {5, "klov_get_retries"},
    {6, "klov_get_dll_version"},
    {7, "klov_get_data"},
    {8, "klov_send_response"},
    {9, "klov_slave_initialize"},
    {10, "klov_make_packet"},
    {11, "klov_validate_data"},
    {12, "klov_build_response"},
    {13, "is_klov_packet"},
    {14, "klov_master_build_packet"},
    {15, "klov_get_log_failures"},
    {16, "klov_line_new"},
    {17, "klov_line_new_custom"},
    {18, "klov_line_free"},
    {19, "klov_line_error"},
    {20, "klov_error_text"},
    {21, "klov_line_set_observer"},
    {22, "klov_line_send_data"},
    {23, "klov_line_get_response"},
    {24, "klov_line_get_retries"},
    {25, "klov_line_send_init"},
    {26, "klov_line_exchange"},
    {27, "klov_line_slave_initialize"},
    {28, "klov_line_get_data"},
    {29, "klov_line_send_response"},
    {30, "klov_line_validate_data"},
    {31, "klov_line_build_response"},
    {32, "klov_line_packet_kind"},
    {33, "klov_find_frame"},
    {34, "klov_line_wait"},
    {35, "klov_line_cancel"},
    {36, "klov_line_wake"},
    {37, "klov_line_handle"},
    {38, "klov_line_timeout"},
    {39, "klov_line_set_handle"},
    {40, "klov_payload_fits"},
    {41, "klov_line_initialize"},
    {42, "klov_line_set_port"},
    {43, "klov_line_set_transport"},
    {44, "klov_line_port"},
};

// MAKEINTRESOURCEA puts the number in the low word of a pointer whose other bits are zero, which
// is how GetProcAddress tells an ordinal from a name. The result is null when the module has no
// such ordinal.
FARPROC by_ordinal(HMODULE module, WORD ordinal) { return GetProcAddress(module, MAKEINTRESOURCEA(ordinal)); }

// A module loaded for one test and freed at its end.
class Loaded : public ::testing::Test {
protected:
    // The program already imports this DLL, so loading it here only raises its reference count. A
    // failed ASSERT skips the test body, but TearDown still runs.
    void SetUp() override {
        module = LoadLibraryA("KLOV32.dll");
        ASSERT_NE(module, nullptr) << "LoadLibrary failed with error " << GetLastError();
    }
    void TearDown() override {
        // Null when SetUp failed; there is then no reference to give back.
        if (module != nullptr) {
            EXPECT_TRUE(FreeLibrary(module));
        }
    }
    HMODULE module = nullptr;
};

using VersionFn = int32_t(KLOV32_CALL *)(void);
using MakePacketFn = int32_t(KLOV32_CALL *)(int32_t, int32_t, int32_t, const uint8_t *, int32_t, uint8_t *, int32_t);
using IsPacketFn = int32_t(KLOV32_CALL *)(int32_t, const uint8_t *, int32_t);

}  // namespace

TEST_F(Loaded, EveryOrdinalFrom2To41GivesTheFunctionOfItsName) {
    for (const Export &e : kExports) {
        // The assertions below do not print the row, so the trace puts its name into their failure
        // messages.
        SCOPED_TRACE(e.name);
        const FARPROC named = GetProcAddress(module, e.name);
        const FARPROC numbered = by_ordinal(module, e.ordinal);
        // Both lookups must be non-null before they are compared, since two nulls would be equal
        // and pass.
        ASSERT_NE(named, nullptr);
        ASSERT_NE(numbered, nullptr);
        EXPECT_EQ(reinterpret_cast<void *>(named), reinterpret_cast<void *>(numbered));
    }
}

// Catches two exports that lead to one function, which the name and ordinal comparison cannot see
// because both lookups would agree. Functions with identical bodies that a linker folds together
// would fail here too.
TEST_F(Loaded, TheExportedFunctionsAreDistinct) {
    std::vector<void *> seen;
    for (const Export &e : kExports) {
        void *address = reinterpret_cast<void *>(by_ordinal(module, e.ordinal));
        for (void *other : seen) {
            EXPECT_NE(address, other) << e.name;
        }
        seen.push_back(address);
    }
}

TEST_F(Loaded, NoOrdinalOutsideTheList) {
    WORD last = 0;
    for (const Export &e : kExports) {
        // Takes the maximum, so the order of the rows does not matter.
        last = e.ordinal > last ? e.ordinal : last;
    }
    EXPECT_EQ(by_ordinal(module, 1), nullptr);
    EXPECT_EQ(by_ordinal(module, static_cast<WORD>(last + 1)), nullptr);
    // The largest ordinal a WORD can hold.
    EXPECT_EQ(by_ordinal(module, 0xFFFF), nullptr);
}

TEST_F(Loaded, DecoratedAndUnknownNamesAreNotExported) {
    // The 32-bit __stdcall decoration counts argument bytes: six arguments of 4 bytes give @24.
    EXPECT_EQ(GetProcAddress(module, "klov_send_data@24"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_klov_send_data@24"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "klov_version"), nullptr);
}

TEST_F(Loaded, VersionIs100ByNameAndByOrdinal6) {
    // The step through void * avoids a direct cast between unrelated function pointer types, which
    // GCC can warn about.
    const auto by_name =
        reinterpret_cast<VersionFn>(reinterpret_cast<void *>(GetProcAddress(module, "klov_get_dll_version")));
    const auto by_number = reinterpret_cast<VersionFn>(reinterpret_cast<void *>(by_ordinal(module, 6)));
    ASSERT_NE(by_name, nullptr);
    ASSERT_NE(by_number, nullptr);
    EXPECT_EQ(by_name(), 100);
    EXPECT_EQ(by_number(), 100);
}

TEST_F(Loaded, CallsThroughOrdinalsWork) {
    // Ordinal 10 builds the reset packet for address 1; ordinal 13 accepts it.
    const auto make = reinterpret_cast<MakePacketFn>(reinterpret_cast<void *>(by_ordinal(module, 10)));
    const auto check = reinterpret_cast<IsPacketFn>(reinterpret_cast<void *>(by_ordinal(module, 13)));
    ASSERT_NE(make, nullptr);
    ASSERT_NE(check, nullptr);
    uint8_t packet[512] = {};
    // A null payload is valid with length 0. The result is 8 bytes long, and the checks below rely
    // on that length.
    ASSERT_EQ(make(1, TYPE_INIT, 0, nullptr, 0, packet, static_cast<int32_t>(sizeof packet)), 8);
    const std::vector<uint8_t> expected = {0x10, 0x02, 0x01, 0x00, 0xFC, 0x02, 0x10, 0x03};
    EXPECT_EQ(std::vector<uint8_t>(packet, packet + 8), expected);
    EXPECT_EQ(check(0, packet, 8), 1);
    // One byte short, the packet lacks its closing 0x03 and must be refused.
    EXPECT_EQ(check(0, packet, 7), 0);
}

TEST_F(Loaded, PerLineCallsThroughOrdinalsWork) {
    // 16 makes a line on a port, 19 tells its last reason, 20 its text, 22
    // refuses a send with NULL data, 18 frees the line: arguments and results
    // cross the calling convention intact.
    using NewFn = klov_line *(KLOV32_CALL *)(int32_t);
    using ErrorFn = int32_t(KLOV32_CALL *)(const klov_line *);
    using TextFn = const char *(KLOV32_CALL *)(int32_t);
    using SendFn = int32_t(KLOV32_CALL *)(klov_line *, int32_t, uint32_t, int32_t, const uint8_t *, int32_t);
    using FreeFn = void(KLOV32_CALL *)(klov_line *);
    const auto make = reinterpret_cast<NewFn>(reinterpret_cast<void *>(by_ordinal(module, 16)));
    const auto error = reinterpret_cast<ErrorFn>(reinterpret_cast<void *>(by_ordinal(module, 19)));
    const auto text = reinterpret_cast<TextFn>(reinterpret_cast<void *>(by_ordinal(module, 20)));
    const auto send = reinterpret_cast<SendFn>(reinterpret_cast<void *>(by_ordinal(module, 22)));
    const auto release = reinterpret_cast<FreeFn>(reinterpret_cast<void *>(by_ordinal(module, 18)));
    // Stops the test before a call through a null pointer.
    ASSERT_TRUE(make && error && text && send && release);
    EXPECT_EQ(make(-1), nullptr);
    // This test opens no port, so a line must be obtainable for 63 without one, while -1 above is
    // refused.
    klov_line *line = make(63);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(error(line), KLOV_ERR_NONE);
    // The length of 3 promises data that the null pointer does not give. The refusal must come
    // first, because the next check reads the reason it left on the line.
    EXPECT_EQ(send(line, 5, 100, 2, nullptr, 3), 0);
    EXPECT_EQ(error(line), KLOV_ERR_ARGUMENT);
    EXPECT_STREQ(text(KLOV_ERR_ARGUMENT), "invalid argument");
    release(line);
    // Releasing null must be harmless, as with free().
    release(nullptr);
}

// Uses TEST without the fixture, so the DLL is present through the import alone and not through a
// LoadLibrary call.
TEST(LoadTime, ImportedVersionIs100BeforeAnyOtherCall) {
    // This program also imports KLOV32.dll through its import library.
    EXPECT_EQ(klov_get_dll_version(), 100);
    // GetModuleHandleA takes no reference, so there is nothing to free.
    EXPECT_NE(GetModuleHandleA("KLOV32.dll"), nullptr);
}

// Each load is paired with one free, so the count returns to where it began. The import keeps its
// own reference, which is why the direct call after the loop must still work.
TEST(LoadTime, LoadingAndFreeingManyTimesSucceeds) {
    for (int i = 0; i < 20; ++i) {
        HMODULE module = LoadLibraryA("KLOV32.dll");
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(FreeLibrary(module));
    }
    EXPECT_EQ(klov_get_dll_version(), 100);
}

// GetModuleHandleA finds only modules already in the process, and this test loads none itself.
TEST(LoadTime, TheDllImportsTty32ForItsPortCalls) {
    // Loading KLOV32.dll brought Tty32.dll in with it.
    EXPECT_NE(GetModuleHandleA("Tty32.dll"), nullptr);
}
