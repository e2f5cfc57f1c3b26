// SPDX-License-Identifier: MIT
// The device catalogue: listing into a combo box and finding a device by its exact name.
#include "tests/capture/Support.h"

#include <QApplication>
#include <QComboBox>
#include <QStringList>

#include "capture/Devices.h"
#include "platform/win/QtHandle.h"

using platform::dshow::Call;
using platform::dshow::InjectResult;
using platform::dshow::SyntheticDevice;

namespace {

class DevicesTest : public CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Application();
    }

    // The width of the current format of the device that FindDevice returns.
    static LONG CurrentWidth(IMoniker* moniker) {
        IBaseFilter* filter = nullptr;
        EXPECT_EQ(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                        reinterpret_cast<void**>(&filter)),
                  S_OK);
        IAMStreamConfig* config = nullptr;
        EXPECT_EQ(filter->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(&config)),
                  S_OK);
        AM_MEDIA_TYPE* type = nullptr;
        EXPECT_EQ(config->GetFormat(&type), S_OK);
        const LONG width = reinterpret_cast<VIDEOINFOHEADER*>(type->pbFormat)->bmiHeader.biWidth;
        DeleteMediaType(type);
        config->Release();
        filter->Release();
        return width;
    }
};

TEST_F(DevicesTest, NoDeviceLeavesTheListEmpty) {
    EXPECT_TRUE(ListedNames().isEmpty());
    EXPECT_TRUE(ListedNames(true).isEmpty());
    EXPECT_EQ(FindDevice(u"Test Pattern Camera"), nullptr);
}

TEST_F(DevicesTest, ListKeepsEnumerationOrderAndAppendsToWhatIsThere) {
    Register(u"Zeta");
    Register(u"Alpha");
    Register(u"Zeta");
    QComboBox combo;
    combo.addItem(QStringLiteral("already there"));
    ListDevices(HwndFromWidget(&combo), false);
    ASSERT_EQ(combo.count(), 4);
    EXPECT_EQ(combo.itemText(0), QStringLiteral("already there"));
    EXPECT_EQ(combo.itemText(1), QStringLiteral("Zeta"));
    EXPECT_EQ(combo.itemText(2), QStringLiteral("Alpha"));
    EXPECT_EQ(combo.itemText(3), QStringLiteral("Zeta"));
}

TEST_F(DevicesTest, DuplicateNamesFindTheFirst) {
    SyntheticDevice first;
    first.name = u"Twin";
    first.sizes = {{352, 288}};
    SyntheticDevice second = first;
    second.sizes = {{176, 144}};
    platform::dshow::RegisterSyntheticDevice(first);
    platform::dshow::RegisterSyntheticDevice(second);
    IMoniker* found = FindDevice(u"Twin");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(CurrentWidth(found), 352);
    EXPECT_EQ(found->Release(), 0u);
}

TEST_F(DevicesTest, MatchingIsExactAndCaseSensitive) {
    Register(u"USB Camera");
    Register(u"Kamera \u00fc");
    const struct {
        const char16_t* name;
        bool found;
    } cases[] = {
        {u"USB Camera", true},    {u"usb camera", false}, {u"USB Camera ", false},
        {u" USB Camera", false},  {u"USB", false},        {u"", false},
        {u"Kamera \u00fc", true}, {u"Kamera u", false},
    };
    for (const auto& c : cases) {
        IMoniker* found = FindDevice(c.name);
        EXPECT_EQ(found != nullptr, c.found) << QString::fromUtf16(c.name).toStdString();
        if (found != nullptr) {
            found->Release();
        }
    }
    EXPECT_EQ(FindDevice(nullptr), nullptr);
}

TEST_F(DevicesTest, ListedTextFindsTheDevice) {
    Register(u"Caf\u00e9 \U0001F4F7 cam");
    QComboBox combo;
    ListDevices(HwndFromWidget(&combo), false);
    ASSERT_EQ(combo.count(), 1);
    const std::u16string text = combo.itemText(0).toStdU16String();
    IMoniker* found = FindDevice(text.c_str());
    ASSERT_NE(found, nullptr);
    found->Release();
}

TEST_F(DevicesTest, DevicesWithoutBagOrNameAreSkipped) {
    SyntheticDevice noBag;
    noBag.name = u"No bag";
    noBag.failPropertyBag = true;
    SyntheticDevice noName;
    noName.name = u"No name";
    noName.failFriendlyName = true;
    Register(u"Before");
    platform::dshow::RegisterSyntheticDevice(noBag);
    platform::dshow::RegisterSyntheticDevice(noName);
    Register(u"After");
    EXPECT_EQ(ListedNames(), (QStringList{"Before", "After"}));
    EXPECT_EQ(FindDevice(u"No bag"), nullptr);
    EXPECT_EQ(FindDevice(u"No name"), nullptr);
    IMoniker* after = FindDevice(u"After");
    ASSERT_NE(after, nullptr);
    after->Release();
}

TEST_F(DevicesTest, AudioCategoryListsOnlyAudioDevices) {
    SyntheticDevice microphone;
    microphone.name = u"Microphone";
    microphone.audio = true;
    platform::dshow::RegisterSyntheticDevice(microphone);
    Register(u"Camera");
    EXPECT_EQ(ListedNames(false), QStringList{"Camera"});
    EXPECT_EQ(ListedNames(true), QStringList{"Microphone"});
    EXPECT_EQ(FindDevice(u"Microphone"), nullptr);
}

TEST_F(DevicesTest, TestCameraComesFirstWhenTheEnvironmentAsks) {
    Register(u"Registered");
    EXPECT_EQ(ListedNames(), QStringList{"Registered"});
    setenv("ORVELLE_TEST_CAMERA", "1", 1);
    EXPECT_EQ(ListedNames(), (QStringList{"Test Pattern Camera", "Registered"}));
    setenv("ORVELLE_TEST_CAMERA", "0", 1);
    EXPECT_EQ(ListedNames(), QStringList{"Registered"});
}

TEST_F(DevicesTest, FailingWalkListsNothing) {
    Register(u"Camera");
    for (Call call : {Call::CreateDeviceEnumerator, Call::CreateClassEnumerator, Call::EnumNext}) {
        for (HRESULT result : {E_FAIL, S_FALSE}) {
            platform::dshow::ClearInjectedResults();
            InjectResult(call, result);
            EXPECT_TRUE(ListedNames().isEmpty());
        }
    }
    platform::dshow::ClearInjectedResults();
    InjectResult(Call::ReadProperty, E_FAIL, 1);
    Register(u"Second");
    EXPECT_EQ(ListedNames(), QStringList{"Camera"});
}

TEST_F(DevicesTest, RealDeviceWalkFinishesAndKeepsSyntheticOrder) {
    // Whatever this machine has, the walk completes and the synthetic devices come last.
    platform::dshow::SetRealDevicesShown(true);
    Register(u"Last");
    const QStringList names = ListedNames();
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.back(), QStringLiteral("Last"));
}

TEST_F(DevicesTest, MessagesToOtherWindowsAreRefused) {
    QWidget plain;
    EXPECT_EQ(SendMessageW(HwndFromWidget(&plain), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"x")),
              CB_ERR);
    EXPECT_EQ(SendMessageW(nullptr, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"x")), CB_ERR);
    QComboBox combo;
    EXPECT_EQ(SendMessageW(HwndFromWidget(&combo), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"a")),
              0);
    EXPECT_EQ(SendMessageW(HwndFromWidget(&combo), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"b")),
              1);
    EXPECT_EQ(SendMessageW(HwndFromWidget(&combo), CB_GETCOUNT, 0, 0), 2);
}

// A kept identity ("serial|key") names a listed camera by its serial where both have one, else
// by its key: a camera whose serial was not yet readable when it was listed is still itself.
TEST_F(DevicesTest, AKeptIdentityNamesTheSameCamera) {
    const struct {
        const char16_t* kept;
        const char16_t* listed;
        bool same;
    } cases[] = {
        {u"S1|bus:1", u"S1|bus:1", true},
        {u"S1|bus:1", u"S1|bus:5", true},
        {u"S1|bus:1", u"S2|bus:1", false},
        {u"S1|bus:1", u"|bus:1", true},
        {u"|bus:1", u"S1|bus:1", true},
        {u"|bus:1", u"|bus:2", false},
        {u"", u"", false},
        {u"S1|", u"S1|bus:3", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SameCamera(c.kept, c.listed), c.same)
            << std::string(c.kept, c.kept + std::char_traits<char16_t>::length(c.kept));
    }
}

} // namespace
