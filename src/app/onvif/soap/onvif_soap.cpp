// The unit's record of SOAP calls over gSOAP's generated client stubs and plugins.
#include "app/onvif/onvif_soap.h"

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "soapH.h"
#include "wsdd.nsmap"
#include "wsddapi.h"
#include "wsseapi.h"

namespace {
struct MemAnswers;
}

// Ties a gSOAP context to the data that must outlast a single call. The addressing texts are
// copies of its own, outside gSOAP's memory, so they survive soap_end and a new header can be
// built from them at any time.
struct OnvifSoapCtx {
    struct soap* soap;
    // Owned by this context and freed in Destroy; null for a context that uses the network.
    MemAnswers* answers = nullptr;  // the answers in memory of OnvifSoap_CreateOnAnswers
    // the addressing header set once; every message of the context carries it
    bool has_header = false;
    std::string message_id, to, action;
};

namespace {

// Copies a text into memory the soap context owns, so no caller frees it: it goes with soap_end.
// The extra byte is the terminator ("tcp" takes 4), and null comes back when the allocation fails.
const char* Dup(struct soap* soap, const std::string& s)
{
    char* p = static_cast<char*>(soap_malloc(soap, s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// a fresh header with the context's addressing fields: a call's answer replaces soap->header
void PutHeader(OnvifSoapCtx* c)
{
    struct soap* soap = c->soap;
    auto* h = static_cast<SOAP_ENV__Header*>(soap_malloc(soap, sizeof(SOAP_ENV__Header)));
    // Without memory the header already in place stays as it is.
    if (!h) return;
    // soap_malloc does not clear its memory; the defaults set the optional pointers to null, so
    // those elements are left out of the message.
    soap_default_SOAP_ENV__Header(soap, h);
    if (c->has_header) {
        h->wsa__MessageID = const_cast<char*>(Dup(soap, c->message_id));
        h->wsa__To = const_cast<char*>(Dup(soap, c->to));
        h->wsa__Action = const_cast<char*>(Dup(soap, c->action));
    }
    soap->header = h;
}

OnvifSoapCtx* Create(int timeout_s)
{
    struct soap* soap = soap_new();
    if (!soap) return nullptr;
    soap_set_namespaces(soap, namespaces);
    // The value should be above zero: gSOAP takes 0 as no time-out and a negative number as
    // microseconds.
    soap->recv_timeout = timeout_s;
    // a camera that is gone must not hold the caller longer than an unanswered receive
    soap->send_timeout = timeout_s;
    soap->connect_timeout = timeout_s;
    // a camera that drops the connection must not end the program with SIGPIPE
    soap->socket_flags = MSG_NOSIGNAL;
    auto* c = new OnvifSoapCtx;
    c->soap = soap;
    return c;
}

void DeleteAnswers(MemAnswers* m);

void Destroy(OnvifSoapCtx* c)
{
    if (!c) return;
    // The order matters: first the objects and data the context manages, then the context itself.
    // The answers go last because soap->user still points at them until then.
    soap_destroy(c->soap);
    soap_end(c->soap);
    soap_free(c->soap);
    DeleteAnswers(c->answers);
    delete c;
}

void SetHeader(OnvifSoapCtx* c, const char* message_id, const char* to, const char* action)
{
    c->has_header = true;
    // Null becomes an empty text, since a std::string cannot be built from a null pointer.
    c->message_id = message_id ? message_id : "";
    c->to = to ? to : "";
    c->action = action ? action : "";
    PutHeader(c);
}

int AddDigest(OnvifSoapCtx* c, const char* id, const char* user, const char* password)
{
    // The plugin adds its security element to the current header, so a fresh one drops the digest
    // of an earlier call. For the same reason the digest must be added after SetHeader, which
    // would replace it, and again before each call that needs it.
    PutHeader(c);
    return soap_wsse_add_UsernameTokenDigest(c->soap, id, user, password);
}

int SendProbe(OnvifSoapCtx* c, const char* endpoint, const char* types)
{
    struct soap* soap = c->soap;
    PutHeader(c);
    wsdd__ScopesType* scopes = static_cast<wsdd__ScopesType*>(soap_malloc(soap, sizeof(wsdd__ScopesType)));
    if (!scopes) return SOAP_EOM;
    soap_default_wsdd__ScopesType(soap, scopes);
    // An empty text rather than null, so that the Scopes element is sent with an item that names
    // no scope.
    scopes->__item = const_cast<char*>(Dup(soap, ""));
    wsdd__ProbeType probe;
    soap_default_wsdd__ProbeType(soap, &probe);
    probe.Types = const_cast<char*>(Dup(soap, types));
    probe.Scopes = scopes;
    // This only sends; the answers are fetched one by one with RecvProbeMatches on the same
    // context.
    return soap_send___wsdd__Probe(soap, endpoint, nullptr, &probe);
}

// Copies the first match out of gSOAP's memory, so the answer stays valid after the context is
// freed. The flags are set level by level and the function returns at the first level that is
// absent, which tells the caller how far the datagram got.
void TakeAnswer(const struct __wsdd__ProbeMatches& res, OnvifProbeAnswer* a)
{
    *a = OnvifProbeAnswer();
    const wsdd__ProbeMatchesType* m = res.wsdd__ProbeMatches;
    if (!m) return;
    a->has_matches = true;
    if (m->__sizeProbeMatch < 1 || !m->ProbeMatch) return;
    a->has_match = true;
    const wsdd__ProbeMatchType& pm = m->ProbeMatch[0];
    // Read before the scopes, whose tests return early: a match with an address but no Scopes
    // still delivers its address.
    if (pm.XAddrs) {
        a->has_xaddrs = true;
        a->xaddrs = pm.XAddrs;
    }
    if (!pm.Scopes) return;
    a->has_scopes = true;
    // an empty Scopes element reads as an empty text: no scope item either
    if (!pm.Scopes->__item || !*pm.Scopes->__item) return;
    a->has_item = true;
    a->scopes = pm.Scopes->__item;
}

int RecvProbeMatches(OnvifSoapCtx* c, OnvifProbeAnswer* a)
{
    struct __wsdd__ProbeMatches res{};
    int err = soap_recv___wsdd__ProbeMatches(c->soap, &res);
    // On an error the caller's answer is left untouched, so it may still hold the previous
    // datagram.
    if (err == SOAP_OK) TakeAnswer(res, a);
    return err;
}

int GetServices(OnvifSoapCtx* c, const char* endpoint, std::vector<OnvifService>* out)
{
    // Cleared before the call, so a failed one leaves an empty list and no entries from an earlier
    // camera.
    out->clear();
    _tds__GetServices req;
    _tds__GetServicesResponse rsp;
    soap_default__tds__GetServices(c->soap, &req);
    soap_default__tds__GetServicesResponse(c->soap, &rsp);
    req.IncludeCapability = false;
    int err = soap_call___tds__GetServices(c->soap, endpoint, nullptr, &req, &rsp);
    if (err != SOAP_OK) return err;
    // Both the array and its count are checked. A missing text becomes "", so an incomplete
    // service still takes its place in the list.
    for (int i = 0; rsp.Service && i < rsp.__sizeService; i++) {
        const tds__Service& s = rsp.Service[i];
        out->push_back({s.Namespace ? s.Namespace : "", s.XAddr ? s.XAddr : ""});
    }
    return SOAP_OK;
}

int GetCapabilitiesMedia(OnvifSoapCtx* c, const char* endpoint, bool* has_caps, std::string* media_xaddr)
{
    *has_caps = false;
    media_xaddr->clear();
    _tds__GetCapabilities req;
    _tds__GetCapabilitiesResponse rsp;
    soap_default__tds__GetCapabilities(c->soap, &req);
    soap_default__tds__GetCapabilitiesResponse(c->soap, &rsp);
    tt__CapabilityCategory category = tt__CapabilityCategory__Media;
    req.__sizeCategory = 1;
    // A list of one that points at a local variable, which is enough because the request is
    // written out before the call returns.
    req.Category = &category;
    int err = soap_call___tds__GetCapabilities(c->soap, endpoint, nullptr, &req, &rsp);
    if (err != SOAP_OK) return err;
    // An answer without Capabilities is no error: the result is 0 with the flag false.
    // Capabilities without a Media address give the flag true and an empty address, so callers
    // need to look at both.
    if (!rsp.Capabilities) return SOAP_OK;
    *has_caps = true;
    if (rsp.Capabilities->Media && rsp.Capabilities->Media->XAddr) *media_xaddr = rsp.Capabilities->Media->XAddr;
    return SOAP_OK;
}

int GetProfiles(OnvifSoapCtx* c, OnvifMediaVersion v, const char* endpoint, bool* has_profiles,
                std::vector<OnvifProfile>* out)
{
    *has_profiles = false;
    out->clear();
    // The two versions have separate generated types, hence two near-equal branches that must be
    // changed together. A value other than version 2 takes the version 1 path.
    if (v == ONVIF_MEDIA_V2) {
        _tr2__GetProfiles req;
        _tr2__GetProfilesResponse rsp;
        soap_default__tr2__GetProfiles(c->soap, &req);
        soap_default__tr2__GetProfilesResponse(c->soap, &rsp);
        int err = soap_call___tr2__GetProfiles(c->soap, endpoint, nullptr, &req, &rsp);
        if (err != SOAP_OK) return err;
        // An empty list counts as no profiles: the call returns 0 and the flag stays false.
        if (!rsp.Profiles || rsp.__sizeProfiles < 1) return SOAP_OK;
        *has_profiles = true;
        for (int i = 0; i < rsp.__sizeProfiles; i++) {
            const tr2__MediaProfile& p = rsp.Profiles[i];
            OnvifProfile o;
            o.token = p.token ? p.token : "";
            // Each level is optional in the answer and the test stops at the first null. A profile
            // without a resolution is still added, with width and height 0 and its flag false.
            if (p.Configurations && p.Configurations->VideoEncoder && p.Configurations->VideoEncoder->Resolution) {
                o.has_resolution = true;
                o.width = p.Configurations->VideoEncoder->Resolution->Width;
                o.height = p.Configurations->VideoEncoder->Resolution->Height;
            }
            out->push_back(o);
        }
        return SOAP_OK;
    }
    _trt__GetProfiles req;
    _trt__GetProfilesResponse rsp;
    soap_default__trt__GetProfiles(c->soap, &req);
    soap_default__trt__GetProfilesResponse(c->soap, &rsp);
    int err = soap_call___trt__GetProfiles(c->soap, endpoint, nullptr, &req, &rsp);
    if (err != SOAP_OK) return err;
    if (!rsp.Profiles || rsp.__sizeProfiles < 1) return SOAP_OK;
    *has_profiles = true;
    for (int i = 0; i < rsp.__sizeProfiles; i++) {
        const tt__Profile& p = rsp.Profiles[i];
        OnvifProfile o;
        o.token = p.token ? p.token : "";
        // In version 1 the encoder configuration hangs directly on the profile, without the
        // Configurations level in between.
        if (p.VideoEncoderConfiguration && p.VideoEncoderConfiguration->Resolution) {
            o.has_resolution = true;
            o.width = p.VideoEncoderConfiguration->Resolution->Width;
            o.height = p.VideoEncoderConfiguration->Resolution->Height;
        }
        out->push_back(o);
    }
    return SOAP_OK;
}

int GetStreamUri(OnvifSoapCtx* c, OnvifMediaVersion v, const char* endpoint, const char* token, std::string* uri)
{
    uri->clear();
    if (v == ONVIF_MEDIA_V2) {
        _tr2__GetStreamUri req;
        _tr2__GetStreamUriResponse rsp;
        soap_default__tr2__GetStreamUri(c->soap, &req);
        soap_default__tr2__GetStreamUriResponse(c->soap, &rsp);
        req.Protocol = const_cast<char*>(Dup(c->soap, "tcp"));
        // The token must not be null, because Dup takes it as a std::string.
        req.ProfileToken = const_cast<char*>(Dup(c->soap, token));
        int err = soap_call___tr2__GetStreamUri(c->soap, endpoint, nullptr, &req, &rsp);
        // A result of 0 with an empty address means that the camera answered without one.
        if (err == SOAP_OK && rsp.Uri) *uri = rsp.Uri;
        return err;
    }
    // This and the setup below are linked into the request by address, so they have to stay in
    // scope until the call has returned.
    tt__Transport transport;
    soap_default_tt__Transport(c->soap, &transport);
    transport.Protocol = tt__TransportProtocol__UDP;
    transport.Tunnel = nullptr;
    tt__StreamSetup setup;
    soap_default_tt__StreamSetup(c->soap, &setup);
    setup.Stream = tt__StreamType__RTP_Unicast;
    setup.Transport = &transport;
    _trt__GetStreamUri req;
    _trt__GetStreamUriResponse rsp;
    soap_default__trt__GetStreamUri(c->soap, &req);
    soap_default__trt__GetStreamUriResponse(c->soap, &rsp);
    req.StreamSetup = &setup;
    req.ProfileToken = const_cast<char*>(Dup(c->soap, token));
    int err = soap_call___trt__GetStreamUri(c->soap, endpoint, nullptr, &req, &rsp);
    if (err == SOAP_OK && rsp.MediaUri && rsp.MediaUri->Uri) *uri = rsp.MediaUri->Uri;
    return err;
}

void Fault(OnvifSoapCtx* c, std::string* code, std::string* text)
{
    // gSOAP hands out the address of its text pointer, hence the dereference. The pointer may be
    // null and the text belongs to the context, so it is copied out.
    const char* fc = *soap_faultcode(c->soap);
    const char* fs = *soap_faultstring(c->soap);
    *code = fc ? fc : "";
    *text = fs ? fs : "";
}

const OnvifSoapOps kGsoapOps = {
    .fault_error = SOAP_FAULT,
    .create = Create,
    .destroy = Destroy,
    .set_header = SetHeader,
    .add_digest = AddDigest,
    .send_probe = SendProbe,
    .recv_probe_matches = RecvProbeMatches,
    .get_services = GetServices,
    .get_capabilities_media = GetCapabilitiesMedia,
    .get_profiles = GetProfiles,
    .get_stream_uri = GetStreamUri,
    .fault = Fault,
};

// the receive side for bytes in memory
struct MemSource {
    // Neither owned nor copied: the bytes must outlive the reading.
    const char* p;
    size_t left;
};

// Hands out the next piece and moves on: with 10 bytes left and room for 4, successive calls
// return 4, 4, 2 and then 0, which gSOAP takes as the end of the input.
size_t Take(MemSource* m, char* buf, size_t len)
{
    size_t n = len < m->left ? len : m->left;
    // Also keeps the null pointer of an empty source away from memcpy.
    if (n == 0) return 0;
    memcpy(buf, m->p, n);
    m->p += n;
    m->left -= n;
    return n;
}

// Expects soap->user to be a MemSource, while the callbacks for answer lists expect a MemAnswers
// there; the pointer and the callbacks have to be set as a pair.
size_t MemRecv(struct soap* soap, char* buf, size_t len) { return Take(static_cast<MemSource*>(soap->user), buf, len); }

// answers in memory, one for each connection a call opens
struct MemAnswers {
    // Borrowed from the caller and read afresh at each open, so changed contents are seen after a
    // rewind.
    const std::vector<std::string>* list;
    size_t next = 0;
    MemSource current{nullptr, 0};
};

// Defined only here because the type is incomplete where Destroy calls it, and deleting an
// incomplete type would not be valid. Null is fine.
void DeleteAnswers(MemAnswers* m) { delete m; }

// no descriptor the process could have open: nothing is ever read from or written to it
constexpr SOAP_SOCKET kMemSocket = 0x3fffffff;

SOAP_SOCKET MemOpen(struct soap* soap, const char*, const char*, int)
{
    auto* m = static_cast<MemAnswers*>(soap->user);
    if (m->next < m->list->size()) {
        // The index moves on with each connection, however much of the answer is read; leftovers
        // are dropped when the next one replaces them.
        const std::string& a = (*m->list)[m->next++];
        m->current = MemSource{a.data(), a.size()};
    } else {
        m->current = MemSource{nullptr, 0};
    }
    // Any value but the invalid socket tells gSOAP that the connection stands, even for an empty
    // answer, so the failure shows up in the read.
    return kMemSocket;
}

int MemClose(struct soap* soap)
{
    // Marks the connection closed, so that the next call opens a new one and thereby takes the
    // next answer.
    soap->socket = SOAP_INVALID_SOCKET;
    return SOAP_OK;
}

// Reports success and discards the bytes; the request has still been fully written out by the
// stubs.
int MemSend(struct soap*, const char*, size_t) { return SOAP_OK; }

size_t MemRecvAnswer(struct soap* soap, char* buf, size_t len)
{
    return Take(&static_cast<MemAnswers*>(soap->user)->current, buf, len);
}

// a kept-alive connection is never reused: every call reads an answer of its own
int MemPoll(struct soap*) { return SOAP_EOF; }

}  // namespace

const OnvifSoapOps* OnvifSoap_Real(void)
{
    return &kGsoapOps;
}

int OnvifSoap_ParseProbeMatches(const char* bytes, size_t len, OnvifProbeAnswer* answer)
{
    *answer = OnvifProbeAnswer();
    // The time-out has no effect here, as MemRecv never waits.
    OnvifSoapCtx* c = Create(1);
    if (!c) return SOAP_EOM;
    MemSource src{bytes, len};
    c->soap->user = &src;
    c->soap->frecv = MemRecv;
    int err = RecvProbeMatches(c, answer);
    // Has to come before the return: the context points at src, which lives on this stack frame.
    // The answer holds its own copies and stays valid.
    Destroy(c);
    return err;
}

OnvifSoapCtx* OnvifSoap_CreateOnAnswers(const std::vector<std::string>* answers)
{
    if (!answers) return nullptr;
    OnvifSoapCtx* c = Create(1);
    if (!c) return nullptr;
    c->answers = new MemAnswers{answers};
    struct soap* soap = c->soap;
    soap->user = c->answers;
    // All five are replaced together, since one left at its default would work on a descriptor
    // that is not a real socket.
    soap->fopen = MemOpen;
    soap->fclose = MemClose;
    soap->fsend = MemSend;
    soap->frecv = MemRecvAnswer;
    soap->fpoll = MemPoll;
    return c;
}

void OnvifSoap_RewindAnswers(OnvifSoapCtx* c)
{
    // A context made for the network has no list and is left unchanged.
    if (!c || !c->answers) return;
    soap_destroy(c->soap);
    soap_end(c->soap);
    // soap_end has just freed the memory the header was in. The saved addressing texts remain, so
    // the next PutHeader builds it anew.
    c->soap->header = nullptr;
    c->answers->next = 0;
    c->answers->current = MemSource{nullptr, 0};
}

// WS-Discovery plugin events: the unit only probes, it serves no discovery requests
void wsdd_event_Hello(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, const char*,
                      const char*, const char*, const char*, const char*, unsigned int)
{
}
void wsdd_event_Bye(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*, const char*,
                    const char*, const char*, const char*, const char*, unsigned int*)
{
}
soap_wsdd_mode wsdd_event_Probe(struct soap*, const char*, const char*, const char*, const char*, const char*,
                                struct wsdd__ProbeMatchesType*)
{
    // The match list is left untouched, so nothing is offered in reply; the value only names the
    // ad hoc mode, as opposed to a managed one with a discovery proxy.
    return SOAP_WSDD_ADHOC;
}
void wsdd_event_ProbeMatches(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*,
                             struct wsdd__ProbeMatchesType*)
{
}
soap_wsdd_mode wsdd_event_Resolve(struct soap*, const char*, const char*, const char*, struct wsdd__ResolveMatchType*)
{
    return SOAP_WSDD_ADHOC;
}
void wsdd_event_ResolveMatches(struct soap*, unsigned int, const char*, unsigned int, const char*, const char*,
                               struct wsdd__ResolveMatchType*)
{
}
