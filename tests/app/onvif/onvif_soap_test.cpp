// gSOAP reading ProbeMatches datagrams from memory, as the stand-in camera writes them.
#include "app/onvif/onvif_soap.h"

#include <gtest/gtest.h>

#include "ip_camera/ip_camera.h"

namespace {

using ip_camera::ProbeShape;

struct ShapeCase {
    const char* name;
    ProbeShape shape;
    bool matches, match, scopes, item;
};

const ShapeCase kShapes[] = {
    {"full", ProbeShape::Full, true, true, true, true},
    {"no_probe_match", ProbeShape::NoProbeMatch, true, false, false, false},
    {"no_scopes", ProbeShape::NoScopes, true, true, false, false},
    {"empty_scopes", ProbeShape::NoItem, true, true, true, false},
    {"no_probe_matches", ProbeShape::Empty, false, false, false, false},
};

TEST(OnvifSoapRead, ProbeMatchesShapes)
{
    for (const ShapeCase& c : kShapes) {
        ip_camera::CameraConfig cfg;
        cfg.ip = "198.51.100.11";
        cfg.http_port = 8080;
        cfg.name = "Cam%20One";
        cfg.probe_shape = c.shape;
        ip_camera::IpCamera cam(cfg);
        std::string xml = cam.ProbeMatchesXml("urn:uuid:1");
        OnvifProbeAnswer a;
        ASSERT_EQ(OnvifSoap_ParseProbeMatches(xml.data(), xml.size(), &a), 0) << c.name;
        EXPECT_EQ(a.has_matches, c.matches) << c.name;
        EXPECT_EQ(a.has_match, c.match) << c.name;
        EXPECT_EQ(a.has_scopes, c.scopes) << c.name;
        EXPECT_EQ(a.has_item, c.item) << c.name;
        if (c.item) {
            EXPECT_EQ(a.scopes.rfind("onvif://www.onvif.org/name/Cam%20One onvif://", 0), 0u) << a.scopes;
            EXPECT_EQ(a.xaddrs, "http://198.51.100.11:8080/onvif/device_service");
        }
    }
}

TEST(OnvifSoapRead, FaultsAreEmptyAnswersAndGarbageIsAnError)
{
    // gSOAP reads a one-way answer that holds a fault as one without ProbeMatches
    std::string fault = ip_camera::IpCamera::FaultXml("refused");
    OnvifProbeAnswer a;
    EXPECT_EQ(OnvifSoap_ParseProbeMatches(fault.data(), fault.size(), &a), 0);
    EXPECT_FALSE(a.has_matches);
    const std::string empty_body = "<?xml version=\"1.0\"?><e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\">"
                                   "<e:Body></e:Body></e:Envelope>";
    for (const std::string& bad : {empty_body, std::string(""), std::string("<x"), std::string("not xml at all"),
                                   std::string("<?xml version=\"1.0\"?><a><b></a>")}) {
        EXPECT_NE(OnvifSoap_ParseProbeMatches(bad.data(), bad.size(), &a), 0) << bad;
        EXPECT_FALSE(a.has_matches);
    }
}

}  // namespace
