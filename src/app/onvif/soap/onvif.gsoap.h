// gSOAP interface of the few ONVIF and WS-Discovery operations the unit uses, with only the
// fields it reads or writes; soapcpp2 makes the client stubs from it at build time. The
// readers skip every element not declared here.

#import "wsdd10.h"
#import "wsse.h"
#import "wsa5.h"

//gsoap tt  schema namespace: http://www.onvif.org/ver10/schema
//gsoap tt  schema elementForm: qualified
//gsoap tt  schema attributeForm: unqualified
//gsoap tds schema namespace: http://www.onvif.org/ver10/device/wsdl
//gsoap tds schema elementForm: qualified
//gsoap tds schema attributeForm: unqualified
//gsoap trt schema namespace: http://www.onvif.org/ver10/media/wsdl
//gsoap trt schema elementForm: qualified
//gsoap trt schema attributeForm: unqualified
//gsoap tr2 schema namespace: http://www.onvif.org/ver20/media/wsdl
//gsoap tr2 schema elementForm: qualified
//gsoap tr2 schema attributeForm: unqualified

//gsoap tdn schema namespace: http://www.onvif.org/ver10/network/wsdl
//gsoap tdn schema elementForm: qualified

// ---- schema types ----
enum tt__CapabilityCategory {
    tt__CapabilityCategory__All,
    tt__CapabilityCategory__Analytics,
    tt__CapabilityCategory__Device,
    tt__CapabilityCategory__Events,
    tt__CapabilityCategory__Imaging,
    tt__CapabilityCategory__Media,
    tt__CapabilityCategory__PTZ
};
enum tt__StreamType { tt__StreamType__RTP_Unicast, tt__StreamType__RTP_Multicast };
enum tt__TransportProtocol {
    tt__TransportProtocol__UDP,
    tt__TransportProtocol__TCP,
    tt__TransportProtocol__RTSP,
    tt__TransportProtocol__HTTP
};

struct tt__VideoResolution {
    int Width 1;
    int Height 1;
};
struct tt__VideoEncoderConfiguration {
    @char* token 1;
    struct tt__VideoResolution* Resolution 0;
};
struct tt__Profile {
    @char* token 1;
    char* Name 0;
    struct tt__VideoEncoderConfiguration* VideoEncoderConfiguration 0;
};
struct tt__Transport {
    enum tt__TransportProtocol Protocol 1;
    struct tt__Transport* Tunnel 0;
};
struct tt__StreamSetup {
    enum tt__StreamType Stream 1;
    struct tt__Transport* Transport 1;
};
struct tt__MediaUri {
    char* Uri 1;
};
struct tt__MediaCapabilities {
    char* XAddr 1;
};
struct tt__Capabilities {
    struct tt__MediaCapabilities* Media 0;
};
struct tt__VideoResolution2 {
    int Width 1;
    int Height 1;
};
struct tt__VideoEncoder2Configuration {
    @char* token 0;
    struct tt__VideoResolution2* Resolution 0;
};
struct tr2__ConfigurationSet {
    struct tt__VideoEncoder2Configuration* VideoEncoder 0;
};
struct tr2__MediaProfile {
    @char* token 1;
    char* Name 0;
    struct tr2__ConfigurationSet* Configurations 0;
};
struct tds__Service {
    char* Namespace 1;
    char* XAddr 1;
};

// ---- device service ----
struct _tds__GetServices {
    bool IncludeCapability 1;
};
struct _tds__GetServicesResponse {
    $int __sizeService;
    struct tds__Service* Service 0;
};
struct _tds__GetCapabilities {
    $int __sizeCategory;
    enum tt__CapabilityCategory* Category 0;
};
struct _tds__GetCapabilitiesResponse {
    struct tt__Capabilities* Capabilities 0;
};

// ---- media service, version 1 ----
struct _trt__GetProfiles {
    char* __dummy 0;
};
struct _trt__GetProfilesResponse {
    $int __sizeProfiles;
    struct tt__Profile* Profiles 0;
};
struct _trt__GetStreamUri {
    struct tt__StreamSetup* StreamSetup 1;
    char* ProfileToken 1;
};
struct _trt__GetStreamUriResponse {
    struct tt__MediaUri* MediaUri 1;
};

// ---- media service, version 2 ----
struct _tr2__GetProfiles {
    char* Token 0;
    $int __sizeType;
    char** Type 0;
};
struct _tr2__GetProfilesResponse {
    $int __sizeProfiles;
    struct tr2__MediaProfile* Profiles 0;
};
struct _tr2__GetStreamUri {
    char* Protocol 1;
    char* ProfileToken 1;
};
struct _tr2__GetStreamUriResponse {
    char* Uri 1;
};

//gsoap tds service name: Device
//gsoap tds service style: document
//gsoap tds service encoding: literal
//gsoap tds service method-action: GetServices http://www.onvif.org/ver10/device/wsdl/GetServices
int __tds__GetServices(struct _tds__GetServices* tds__GetServices,
                       struct _tds__GetServicesResponse* tds__GetServicesResponse);
//gsoap tds service method-action: GetCapabilities http://www.onvif.org/ver10/device/wsdl/GetCapabilities
int __tds__GetCapabilities(struct _tds__GetCapabilities* tds__GetCapabilities,
                           struct _tds__GetCapabilitiesResponse* tds__GetCapabilitiesResponse);

//gsoap trt service name: Media
//gsoap trt service style: document
//gsoap trt service encoding: literal
//gsoap trt service method-action: GetProfiles http://www.onvif.org/ver10/media/wsdl/GetProfiles
int __trt__GetProfiles(struct _trt__GetProfiles* trt__GetProfiles,
                       struct _trt__GetProfilesResponse* trt__GetProfilesResponse);
//gsoap trt service method-action: GetStreamUri http://www.onvif.org/ver10/media/wsdl/GetStreamUri
int __trt__GetStreamUri(struct _trt__GetStreamUri* trt__GetStreamUri,
                        struct _trt__GetStreamUriResponse* trt__GetStreamUriResponse);

//gsoap tr2 service name: Media2
//gsoap tr2 service style: document
//gsoap tr2 service encoding: literal
//gsoap tr2 service method-action: GetProfiles http://www.onvif.org/ver20/media/wsdl/GetProfiles
int __tr2__GetProfiles(struct _tr2__GetProfiles* tr2__GetProfiles,
                       struct _tr2__GetProfilesResponse* tr2__GetProfilesResponse);
//gsoap tr2 service method-action: GetStreamUri http://www.onvif.org/ver20/media/wsdl/GetStreamUri
int __tr2__GetStreamUri(struct _tr2__GetStreamUri* tr2__GetStreamUri,
                        struct _tr2__GetStreamUriResponse* tr2__GetStreamUriResponse);

// keeps the "tdn" prefix in the generated namespace table: the Probe's type names it
typedef char* tdn__NetworkVideoTransmitter;
