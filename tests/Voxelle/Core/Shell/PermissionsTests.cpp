/*
 * Tests PermissionsService against a scripted Machine, whose probes are lambdas that report and
 * change its fields and log each call, with MemoryDefaults holding the persisted input-monitoring
 * attempt counter. The tests cover the raw names and settings links of each permission kind, the
 * order and announcements of refresh, and the attempt counter that turns on input-monitoring
 * guidance. They also cover when an accessibility or microphone request opens settings, resetting
 * with a relaunch, and refusing probes that are missing.
 */
#include <gtest/gtest.h>

#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/Core/Shell/Permissions.h"

using namespace voxelle;

namespace {

// The machine as the test scripts it.
struct Machine {
    // Everything starts undecided or untrusted, so a first refresh reports the microphone as
    // notDetermined and accessibility as denied.
    PermissionStatus microphone = PermissionStatus::notDetermined;
    bool trusted = false;
    PermissionStatus inputMonitoring = PermissionStatus::notDetermined;
    bool enableWorks = true;
    bool grantOnRequest = false;
    std::vector<std::string> opened;
    std::vector<std::string> calls;
    int relaunches = 0;

    // Every lambda captures this, so the service always sees the Machine's current fields,
    // including values a test changes after construction; the Machine must outlive the service.
    PermissionProbes probes() {
        PermissionProbes p;
        p.microphone = [this] {
            calls.push_back("microphone");
            return microphone;
        };
        p.accessibilityTrusted = [this] {
            calls.push_back("accessibility");
            return trusted;
        };
        p.inputMonitoring = [this] {
            calls.push_back("inputMonitoring");
            return inputMonitoring;
        };
        // A working enable also sets trusted, so an accessibility probe that follows reads
        // granted.
        p.enableAccessibility = [this] {
            calls.push_back("enable");
            if (enableWorks) trusted = true;
            return enableWorks;
        };
        // A granted request flips the status, so a later probe reads granted.
        p.requestInputMonitoring = [this] {
            calls.push_back("requestInputMonitoring");
            if (grantOnRequest) inputMonitoring = PermissionStatus::granted;
            return grantOnRequest;
        };
        p.openSettings = [this](const std::string& url) { opened.push_back(url); };
        p.relaunch = [this] { ++relaunches; };
        return p;
    }
};

// Prefix shared by every expected settings address.
constexpr const char* kBase = "x-apple.systempreferences:com.apple.preference.security?";

}  // namespace

TEST(PermissionKinds, RawValuesAndSettingsAddresses) {
    EXPECT_EQ(toRaw(PermissionKind::inputMonitoring), "inputMonitoring");
    EXPECT_EQ(permissionKindFromRaw("accessibility"), PermissionKind::accessibility);
    // An unknown raw name gives nullopt instead of a kind.
    EXPECT_EQ(permissionKindFromRaw("camera"), std::nullopt);
    EXPECT_EQ(SystemSettingsLink::url(PermissionKind::microphone), std::string(kBase) + "Privacy_Microphone");
    EXPECT_EQ(SystemSettingsLink::url(PermissionKind::accessibility), std::string(kBase) + "Privacy_Accessibility");
    EXPECT_EQ(SystemSettingsLink::url(PermissionKind::inputMonitoring), std::string(kBase) + "Privacy_ListenEvent");
    // The Linux guidance names what actually grants it here.
    const std::string input = SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring);
    // The Linux text must name the input group and carry the uinput device rule line.
    EXPECT_NE(input.find("input group"), std::string::npos);
    EXPECT_NE(input.find("KERNEL==\"uinput\", MODE=\"0660\", GROUP=\"input\""), std::string::npos);
}

TEST(PermissionsServiceTest, RefreshFillsAllThreeInOrderAndAnnouncesEachAssignment) {
    Machine m;
    platform::MemoryDefaults defaults;
    PermissionsService service(m.probes(), defaults);
    // Nothing is known before the first refresh.
    EXPECT_TRUE(service.statuses().empty());
    std::vector<PermissionKind> announced;
    auto sub = service.changed().connect([&](const PermissionKind& k, const PermissionStatus&) { announced.push_back(k); });

    service.refresh();
    EXPECT_EQ(service.status(PermissionKind::microphone), PermissionStatus::notDetermined);
    // Accessibility is a yes-or-no probe, so untrusted reads as denied rather than notDetermined.
    EXPECT_EQ(service.status(PermissionKind::accessibility), PermissionStatus::denied);
    EXPECT_EQ(service.status(PermissionKind::inputMonitoring), PermissionStatus::notDetermined);
    // A second refresh announces all three kinds again in the same order, giving six announcements
    // in all.
    service.refresh();  // unchanged values are announced all the same
    EXPECT_EQ(announced, (std::vector<PermissionKind>{PermissionKind::microphone, PermissionKind::accessibility,
                                                      PermissionKind::inputMonitoring, PermissionKind::microphone,
                                                      PermissionKind::accessibility, PermissionKind::inputMonitoring}));
}

TEST(PermissionsServiceTest, InputMonitoringAttemptsTurnTheGuidanceOnAtTheSecondAndAGrantClearsThem) {
    Machine m;
    platform::MemoryDefaults defaults;
    PermissionsService service(m.probes(), defaults);
    service.refresh();
    // The first ungranted request stores 1, opens the input-monitoring settings page, and does not
    // yet turn on guidance.
    service.request(PermissionKind::inputMonitoring);
    EXPECT_EQ(defaults.integer(PermissionsService::attemptsKey), 1);
    EXPECT_FALSE(service.needsInputMonitoringGuidance());
    EXPECT_EQ(m.opened, (std::vector<std::string>{std::string(kBase) + "Privacy_ListenEvent"}));
    service.request(PermissionKind::inputMonitoring);
    EXPECT_EQ(defaults.integer(PermissionsService::attemptsKey), 2);
    // Guidance turns on from the second attempt.
    EXPECT_TRUE(service.needsInputMonitoringGuidance());
    service.request(PermissionKind::inputMonitoring);

    m.inputMonitoring = PermissionStatus::granted;
    service.refresh();
    // Once a refresh sees the grant, the counter key is removed outright rather than set to zero,
    // and guidance turns off.
    EXPECT_FALSE(defaults.contains(PermissionsService::attemptsKey));
    EXPECT_FALSE(service.needsInputMonitoringGuidance());

    // A request that is granted opens nothing.
    Machine g;
    g.grantOnRequest = true;
    platform::MemoryDefaults d2;
    PermissionsService granted(g.probes(), d2);
    granted.request(PermissionKind::inputMonitoring);
    EXPECT_TRUE(g.opened.empty());
    EXPECT_EQ(granted.status(PermissionKind::inputMonitoring), PermissionStatus::granted);
    EXPECT_FALSE(d2.contains(PermissionsService::attemptsKey));
}

TEST(PermissionsServiceTest, GuidanceBeforeAnyRefreshReadsTheCounterLeftFromAnEarlierRun) {
    Machine m;
    platform::MemoryDefaults defaults;
    defaults.setInteger(PermissionsService::attemptsKey, 2);
    PermissionsService service(m.probes(), defaults);
    // Guidance comes straight from the counter stored by an earlier run, without probing anything,
    // as the empty call log shows.
    EXPECT_TRUE(service.needsInputMonitoringGuidance());
    EXPECT_TRUE(m.calls.empty());
}

TEST(PermissionsServiceTest, AccessibilityRequestTurnsTheBusOnAndShowsTheGuidanceOnlyWhenThatFails) {
    struct Row {
        bool enableWorks;
        std::vector<std::string> calls;
        bool guidance;
        PermissionStatus status;
    } rows[] = {
        // Switched on: granted at once, nothing to explain.
        {true, {"enable", "accessibility"}, false, PermissionStatus::granted},
        // Could not be switched on: how to do it by hand, and the row stays as it was.
        {false, {"enable"}, true, PermissionStatus::denied},
    };
    for (const Row& row : rows) {
        Machine m;
        m.enableWorks = row.enableWorks;
        platform::MemoryDefaults defaults;
        PermissionsService service(m.probes(), defaults);
        service.refresh();
        // The calls made by the refresh are cleared so that only the request's calls are compared.
        m.calls.clear();
        service.request(PermissionKind::accessibility);
        EXPECT_EQ(m.calls, row.calls) << row.enableWorks;
        EXPECT_EQ(m.opened, row.guidance ? std::vector<std::string>{std::string(kBase) + "Privacy_Accessibility"}
                                         : std::vector<std::string>{})
            << row.enableWorks;
        EXPECT_EQ(service.status(PermissionKind::accessibility), row.status) << row.enableWorks;
    }
}

TEST(PermissionsServiceTest, MicrophoneRequestAsksAgainOnlyWhileUndecidedElseOpensTheGuidance) {
    struct Row {
        bool refreshedFirst;
        PermissionStatus before, after;
        bool opens;
    };
    // before is what the refresh stores and after is the Machine's value at request time: settings
    // open unless the stored status was undecided and the new answer is granted, and an
    // unrefreshed service with no stored entry opens them too.
    const Row rows[] = {
        {true, PermissionStatus::notDetermined, PermissionStatus::granted, false},
        {true, PermissionStatus::notDetermined, PermissionStatus::denied, true},
        {true, PermissionStatus::denied, PermissionStatus::granted, true},  // no question asked again
        {false, PermissionStatus::notDetermined, PermissionStatus::granted, true},  // no entry yet
    };
    for (const Row& r : rows) {
        Machine m;
        m.microphone = r.before;
        platform::MemoryDefaults defaults;
        PermissionsService service(m.probes(), defaults);
        if (r.refreshedFirst) service.refresh();
        m.microphone = r.after;
        service.request(PermissionKind::microphone);
        EXPECT_EQ(!m.opened.empty(), r.opens);
    }
}

TEST(PermissionsServiceTest, ResetClearsTheCounterAndRelaunches) {
    Machine m;
    platform::MemoryDefaults defaults;
    // Reset removes a counter of 3 completely and relaunches exactly once.
    defaults.setInteger(PermissionsService::attemptsKey, 3);
    PermissionsService service(m.probes(), defaults);
    service.resetInputMonitoring();
    EXPECT_FALSE(defaults.contains(PermissionsService::attemptsKey));
    EXPECT_EQ(m.relaunches, 1);
}

TEST(PermissionsServiceTest, AMissingProbeIsRefusedByName) {
    Machine m;
    PermissionProbes p = m.probes();
    // With relaunch left empty, the constructor throws invalid_argument naming the missing
    // capability.
    p.relaunch = nullptr;
    platform::MemoryDefaults defaults;
    try {
        PermissionsService service(std::move(p), defaults);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the permissions service needs relaunching");
    }
}
