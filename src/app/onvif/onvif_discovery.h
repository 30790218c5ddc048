// ONVIF cameras on the LAN: WS-Discovery (multicast and unicast Probes), the camera's ONVIF
// name, the online check, and the RTSP address of a media profile with the camera login put
// into it. Every operation runs on its caller's thread with a SOAP context of its own
// (onvif_soap.h); the callers that change the IP-camera table hold IpcProcess_Lock.
#pragma once

#include <cstddef>

#include "app/onvif/onvif_soap.h"

constexpr int ONVIF_DISCOVERY_MAX = 100;
constexpr int ONVIF_URL_MAX = 249;   // characters of a device-service or RTSP URL
constexpr int ONVIF_NAME_MAX = 99;   // characters of an ONVIF name in the list
constexpr int ONVIF_IP_MAX = 15;     // characters of a dotted IPv4 address

struct onvif_device_entry {
    char device_url[ONVIF_URL_MAX + 1];
    char name[ONVIF_NAME_MAX + 1];
    char ip[ONVIF_IP_MAX + 1];
};

struct onvif_discovery_device {
    int total;
    onvif_device_entry entry[ONVIF_DISCOVERY_MAX];
};

// what is learnt of one camera of the IP-camera table
struct ipc_info_entry {
    char device_url[250];
    char rtsp_url[250];  // with the login: rtsp://user:password@host...
    int channel;         // the profile index used
    int width;
    int height;
    char spare[4];
    char user[100];
    char password[100];
};

// the SOAP error that ended the receive loop (normally the receive time-out); -1 when no SOAP
// context could be made. The list then holds the cameras new to the table or moved.
int onvif_device_discovery(void);
// 0 and the camera's ONVIF name (name gets at most ONVIF_NAME_MAX characters and a NUL); -1 for
// an address that is not four numbers 0..255, no context or an answer without a name scope
// item; else the SOAP error
int GetNameByIp(const char* ip, char* name);
// 0 when the camera of the URL answers (in name mode: with the expected name), else -1
int onvif_check_online(const char* device_url, const char* name);
// 0 and the camera's stream address and picture size in *info, or -1
int onvif_get_rtsp_rul_by_deviceUrl(const char* device_url, const char* user, const char* password, int channel,
                                    ipc_info_entry* info);
// as onvif_get_rtsp_rul_by_deviceUrl, the device URL stored into *info first
int onvif_Login(const char* device_url, const char* user, const char* password, int channel, ipc_info_entry* info);
// the stream-address procedure on a prepared context: 0 or -1
int get_rtsp_url_from_device_addr_with_psw(OnvifSoapCtx* ctx, const char* device_url, const char* user,
                                           const char* password, int channel, ipc_info_entry* info);

// ---- the discovered list: -1 for an index at or past the total, else 0 ----
int onvif_discovery_device_list_total(void);
int onvif_discovery_device_list_get_ip(int index, char* ip);      // ip: ONVIF_IP_MAX + 1 bytes
int onvif_discovery_device_list_get_name(int index, char* name);  // name: ONVIF_NAME_MAX + 1 bytes
int onvif_device_get_addr(int index, char* url, char* name);      // url: ONVIF_URL_MAX + 1 bytes

// ---- helpers ----
// a Probe MessageID (out: 64 bytes); two in the same second are the same
void GetRandMessageId(char* out);
// 0 and the decoded name of the scope "onvif://www.onvif.org/name/..." (at most room - 1
// characters; commas, CR, LF and control bytes become '_'), or -1 when there is none
int GetDeviceName(const char* scopes, char* name, size_t room = ONVIF_NAME_MAX + 1);
// 0 appended, known or moved (see the add rule), -1 when the list is full
int onvif_device_add_addr(const char* url, const char* ip, const char* name);
// 0 and the camera address of an XAddrs text (after "http://", before "/onvif/device_service",
// cut at ':'), when it is a dotted IPv4 address, in plain decimal; else -1 (ip: ONVIF_IP_MAX + 1 bytes)
int Onvif_XAddrsAddress(const char* xaddrs, char* ip);
// 0 and the address between "http://" and "/onvif/device_service" when it is at most 15
// characters; else -1 and ip ""
int Onvif_UrlAddress(const char* url, char* ip);
// 1 when the text is four decimal numbers 0..255 joined by dots (at most 15 characters)
int Onvif_IsDottedIpv4(const char* text);
// what the discovery does with one received ProbeMatches: 0 taken, -1 skipped
int Onvif_TakeProbeAnswer(const OnvifProbeAnswer& answer);
// an RTSP URL with its password masked, for traces (out: 256 bytes)
void Onvif_MaskRtsp(const char* rtsp, char* out);

// ---- tests ----
// the SOAP record to use (null: gSOAP's)
void Onvif_UseSoapOpsForTest(const OnvifSoapOps* ops);
// receive time-outs in seconds (0: the unit's own, 2 and 1), so that a loaded test machine
// cannot make a camera's answer miss its window
void Onvif_SetTimeoutsForTest(int discovery_s, int call_s);
// empties the discovered list
void Onvif_ResetForTest(void);
