// A LAN for the ONVIF tests: the unit in host 0 (the test thread enters it) under a fresh unit
// root with the property server running, and stand-in cameras in hosts 1.. at 198.51.100.11..
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/onvif/ipc_monres_table.h"
#include "app/onvif/onvif_discovery.h"
#include "app/task_io_server/io_table_fixture.h"
#include "app/task_io_server/io_property.h"
#include "app/task_io_server/task_io_server.h"
#include "app/task_table.h"
#include "app/variant.h"
#include "ip_camera/ip_camera.h"
#include "os/os_timer.h"
#include "support/netns.h"
#include "support/task_runner.h"
#include "support/unit_root.h"

class OnvifLan : public ::testing::Test {
protected:
    // wider windows than the unit's 2 s and 1 s: an answer from a camera thread that a loaded
    // machine schedules late still counts (calls that are answered return at once)
    static constexpr int kDiscoveryS = 4;
    static constexpr int kCallS = 4;

    // cameras: how many stand-ins (hosts 1..cameras)
    void StartLan(int cameras)
    {
        if (!NetLan::Available()) GTEST_SKIP() << "network namespaces need root";
        lan = std::make_unique<NetLan>(cameras + 1);
        ASSERT_EQ(lan->Enter(0), 0);
        Variant_Select(ProgramKind::Station);
        TaskTable_ResetForTest();
        ASSERT_EQ(TaskTable_CreateQueues(), 0);
        OS_TimerSetManualMode(true);
        OS_TimerResetForTest();
        init_mul_timer();
        IoServer_ResetForTest();
        root.WriteFile(IO_DATA_DEFAULT_TABLE, io_fixture::TableText());
        root.WriteFile(IO_DATA_TABLE, io_fixture::TableText());
        ASSERT_EQ(zaf_TaskInit_io_server(), 0);
        Onvif_ResetForTest();
        Onvif_SetTimeoutsForTest(kDiscoveryS, kCallS);
        IpcMonRes_ResetForTest();
        for (int i = 0; i < cameras; i++) {
            ip_camera::CameraConfig c;
            c.ip = lan->Ip(i + 1);
            c.name = "Cam" + std::to_string(i + 1);
            cams.push_back(std::make_unique<ip_camera::IpCamera>(c));
            int rc = -1;
            lan->RunIn(i + 1, [&] { rc = cams.back()->Start(); });
            ASSERT_EQ(rc, 0);
        }
    }
    void TearDown() override
    {
        Onvif_SetTimeoutsForTest(0, 0);
        cams.clear();
        IpcMonRes_ResetForTest();
        Onvif_ResetForTest();
        if (lan) {
            IoServer_ResetForTest();
            TaskTable_ResetForTest();
        }
    }
    // runs fn as the control task (property writes need a task)
    void AsControlTask(const std::function<void()>& fn)
    {
        TaskRunner runner(&task_control);
        ASSERT_TRUE(runner.ok());
        runner.Run(fn);
    }
    std::string Url(int cam) const { return "http://" + lan->Ip(cam + 1) + "/onvif/device_service"; }
    ip_camera::IpCamera& Cam(int i) { return *cams[size_t(i)]; }
    std::vector<std::string> ListedUrls() const
    {
        std::vector<std::string> v;
        for (int i = 0; i < onvif_discovery_device_list_total(); i++) {
            char url[ONVIF_URL_MAX + 1], name[ONVIF_NAME_MAX + 1];
            if (onvif_device_get_addr(i, url, name) == 0) v.push_back(url);
        }
        return v;
    }

    UnitRoot_Fixture root;
    std::unique_ptr<NetLan> lan;
    std::vector<std::unique_ptr<ip_camera::IpCamera>> cams;
};
