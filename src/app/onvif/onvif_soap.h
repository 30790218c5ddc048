// The SOAP calls of the ONVIF client as one record of functions over an opaque context, so the
// discovery and stream-address rules above it run against gSOAP (the unit's own record) or a
// fake. Results are gSOAP error codes: 0 (SOAP_OK), else the error that ended the call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct OnvifSoapCtx;

// what one ProbeMatches datagram held; only the first ProbeMatch is looked at
struct OnvifProbeAnswer {
    bool has_matches = false;  // a ProbeMatches element came
    bool has_match = false;    // ... with a first ProbeMatch
    bool has_scopes = false;   // ... which has Scopes
    bool has_item = false;     // ... with a scope text
    std::string scopes;        // the first scope item
    bool has_xaddrs = false;
    std::string xaddrs;
};

struct OnvifService {
    std::string ns;     // the service's namespace
    std::string xaddr;  // its endpoint
};

struct OnvifProfile {
    std::string token;
    bool has_resolution = false;  // the video-encoder configuration carries one
    int width = 0;
    int height = 0;
};

enum OnvifMediaVersion { ONVIF_MEDIA_V1 = 1, ONVIF_MEDIA_V2 = 2 };

struct OnvifSoapOps {
    // the error code of an answer that is a SOAP fault
    int fault_error;
    // a new context with this receive (and connect, send) time-out in seconds, or null
    OnvifSoapCtx* (*create)(int timeout_s);
    // frees everything the context holds
    void (*destroy)(OnvifSoapCtx* ctx);
    // the WS-Addressing header every later message of the context carries
    void (*set_header)(OnvifSoapCtx* ctx, const char* message_id, const char* to, const char* action);
    // the UsernameToken digest for the next call
    int (*add_digest)(OnvifSoapCtx* ctx, const char* id, const char* user, const char* password);
    // a Probe with this type and one empty scope item to a soap.udp:// endpoint
    int (*send_probe)(OnvifSoapCtx* ctx, const char* endpoint, const char* types);
    // the next ProbeMatches datagram
    int (*recv_probe_matches)(OnvifSoapCtx* ctx, OnvifProbeAnswer* answer);
    // device GetServices without capabilities; services empty when none came
    int (*get_services)(OnvifSoapCtx* ctx, const char* endpoint, std::vector<OnvifService>* services);
    // device GetCapabilities of the Media category; *has_caps false when no Capabilities came
    int (*get_capabilities_media)(OnvifSoapCtx* ctx, const char* endpoint, bool* has_caps, std::string* media_xaddr);
    // media GetProfiles (version 2: no token, no type list); *has_profiles false when none came
    int (*get_profiles)(OnvifSoapCtx* ctx, OnvifMediaVersion v, const char* endpoint, bool* has_profiles,
                        std::vector<OnvifProfile>* profiles);
    // media GetStreamUri for a profile (version 1: RTP-Unicast over UDP, no tunnel; version 2:
    // protocol "tcp"); *uri "" when the answer had none
    int (*get_stream_uri)(OnvifSoapCtx* ctx, OnvifMediaVersion v, const char* endpoint, const char* token,
                          std::string* uri);
    // the fault code and string of the last error ("" when there are none)
    void (*fault)(OnvifSoapCtx* ctx, std::string* code, std::string* text);
};

// the gSOAP record
const OnvifSoapOps* OnvifSoap_Real(void);

// gSOAP reading one ProbeMatches datagram held in memory, as the receive does: 0 or the error
int OnvifSoap_ParseProbeMatches(const char* bytes, size_t len, OnvifProbeAnswer* answer);

// a context whose calls send nowhere and read their answers from memory: call n reads
// answers[n] as the bytes of its connection (HTTP head and SOAP body), a call past the last
// answer reads an empty connection. The list must outlive the context; freed by the record's
// destroy. What the fuzz target feeds through gSOAP as the unit reads a camera's answers.
OnvifSoapCtx* OnvifSoap_CreateOnAnswers(const std::vector<std::string>* answers);
// such a context made ready for the list once more (its contents may have changed): what the
// calls read is freed and the next call reads answers[0]. A fuzz target keeps one context, as
// a new one costs more than the calls on it
void OnvifSoap_RewindAnswers(OnvifSoapCtx* ctx);
