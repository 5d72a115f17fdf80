// The protocol vocabulary: header field names, methods, schemes, versions, authentication schemes,
// cache directives, media types, product names and tokens, and transport tokens.
//
// Every constant is built before any ordinary static initialiser of the program runs (see
// NQ_PROTOCOL_CONSTANT), all of them in one file in the order listed here, so other files' static
// objects may use them. Read-only; shared by all threads without locking.
#pragma once

#include <string>

#include "protocol/Fields.h"
#include "protocol/MediaType.h"
#include "protocol/Version.h"

namespace nq::protocol {


namespace HeaderFieldNames {
// "NQ" and "Nq" are distinct names here; read from the wire both become "NQ".
extern const std::string Accept;
// Each header field name is a std::string. All groups in this header are built in one file in the
// order they are declared. So a constant that is defined from another one must be declared after
// it.
extern const std::string AcceptCharset;
extern const std::string AcceptEncoding;
extern const std::string AcceptLanguage;
extern const std::string AcceptRanges;
extern const std::string AccessControlAllowOrigin;
extern const std::string AccessControlAllowMethods;
extern const std::string AccessControlAllowHeaders;
extern const std::string AccessControlAllowCredentials;
extern const std::string AccessControlExposeHeaders;
extern const std::string AccessControlMaxAge;
extern const std::string Age;
extern const std::string AlertInfo;
extern const std::string Allow;
extern const std::string AuthenticationInfo;
extern const std::string Authorization;
extern const std::string Bandwidth;
extern const std::string Blocksize;
// This differs from Nq further down only in letter case. Because a received field of either
// spelling is read back under this spelling, code that compares received field names byte for byte
// finds both under NQ.
extern const std::string NQ;
extern const std::string CacheControl;
extern const std::string CallID;
extern const std::string CallInfo;
extern const std::string Channel;
extern const std::string Conference;
extern const std::string Connection;
extern const std::string Contact;
extern const std::string ContentBase;
extern const std::string ContentDisposition;
extern const std::string ContentEncoding;
extern const std::string ContentLanguage;
extern const std::string ContentLength;
extern const std::string ContentLocation;
extern const std::string ContentMD5;
extern const std::string ContentRange;
extern const std::string ContentType;
extern const std::string Cookie;
extern const std::string CSeq;
extern const std::string Date;
extern const std::string ErrorInfo;
extern const std::string ETag;
extern const std::string Expect;
extern const std::string Expires;
extern const std::string From;
extern const std::string H323;
extern const std::string Host;
extern const std::string IfMatch;
extern const std::string IfModifiedSince;
extern const std::string IfNoneMatch;
extern const std::string IfRange;
extern const std::string IfUnmodifiedSince;
// This is kept as a constant separate from NQ. Local code can write this spelling, even though
// input read from the wire never carries it.
extern const std::string Nq;
extern const std::string NqSession;
extern const std::string InReplyTo;
extern const std::string LastModified;
extern const std::string Location;
extern const std::string MaxForwards;
extern const std::string MinExpires;
extern const std::string MIMEVersion;
extern const std::string Offline;
extern const std::string Organization;
extern const std::string Origin;
extern const std::string Pragma;
extern const std::string Priority;
extern const std::string ProxyAuthenticate;
extern const std::string ProxyAuthorization;
extern const std::string ProxyRequire;
extern const std::string Public;
extern const std::string Range;
extern const std::string RecordRoute;
extern const std::string Referer;
extern const std::string ReplyTo;
extern const std::string Require;
extern const std::string RetryAfter;
extern const std::string Route;
extern const std::string RTPInfo;
extern const std::string Scale;
extern const std::string Server;
extern const std::string ServicePrincipalName;
extern const std::string Session;
extern const std::string SetCookie;
extern const std::string Speed;
extern const std::string Subject;
extern const std::string Supported;
extern const std::string TE;
extern const std::string To;
extern const std::string Timestamp;
extern const std::string Trailer;
extern const std::string TransferEncoding;
extern const std::string Transport;
extern const std::string Unsupported;
extern const std::string Upgrade;
extern const std::string UserAgent;
extern const std::string Vary;
extern const std::string Via;
extern const std::string Warning;
extern const std::string WhenNoneMatch;
extern const std::string WWWAuthenticate;
extern const std::string LocalHost;
extern const std::string LocalAddr;
extern const std::string LocalPort;
extern const std::string LocalPath;
extern const std::string RemoteHost;
extern const std::string RemoteAddr;
extern const std::string RemotePort;
extern const std::string ServerHost;
extern const std::string ServerAddr;
extern const std::string ServerPort;
extern const std::string ServerPath;
extern const std::string ClientHost;
extern const std::string ClientAddr;
extern const std::string ClientPort;
extern const std::string SslProtocol;
extern const std::string UdpSingleport;
}  // namespace HeaderFieldNames

namespace Methods {
// Methods are Method objects, not plain strings like the field names above. The list is
// alphabetical except AUTH, which sits between PING and PLAY.
extern const Method ANNOUNCE;
extern const Method BYE;
extern const Method CANCEL;
extern const Method CONNECT;
extern const Method DELETE;
extern const Method DESCRIBE;
extern const Method GET;
extern const Method GET_PARAMETER;
extern const Method HEAD;
extern const Method INVITE;
extern const Method LIST;
extern const Method OPTIONS;
extern const Method PAUSE;
extern const Method PING;
extern const Method AUTH;
extern const Method PLAY;
extern const Method POST;
extern const Method PUT;
extern const Method RECORD;
extern const Method REDIRECT;
extern const Method REGISTER;
extern const Method SETUP;
extern const Method SET_PARAMETER;
extern const Method TEARDOWN;
extern const Method TRACE;
}  // namespace Methods

namespace Schemes {
// Schemes are plain strings. The nq, rtsp and http families each come as a base spelling, a "u"
// spelling and an "s" spelling.
extern const std::string nq;
extern const std::string nqu;
extern const std::string nqs;
extern const std::string rtsp;
extern const std::string rtspu;
extern const std::string rtsps;
extern const std::string http;
extern const std::string httpu;
extern const std::string https;
extern const std::string sip;
extern const std::string file;
extern const std::string cgi;
extern const std::string web;
extern const std::string any;
}  // namespace Schemes

namespace Versions {
// NQ is the default version of responses, NQ2 that of requests; HTTP10 is "HTTP/1.0".
extern const Version NQ;
extern const Version NQ2;
extern const Version HTTP;
extern const Version RTSP;
extern const Version HTTP10;
}  // namespace Versions

namespace AuthSchemes {
extern const std::string Basic;
extern const std::string Digest;
extern const std::string Negotiate;
extern const std::string NQToken;
}  // namespace AuthSchemes

namespace CacheDirectives {
extern const std::string nocache;
}  // namespace CacheDirectives

namespace MediaTypes {
// Media types are MediaType objects, so each one is built through that type's own construction
// while the constants are initialised. The group mixes the Any entries (AnyAny, AudioAny,
// VideoAny, TextAny) with concrete types.
extern const MediaType AnyAny;
extern const MediaType ApplicationXGzip;
extern const MediaType ApplicationXJavascript;
extern const MediaType ApplicationMsword;
extern const MediaType ApplicationOctetStream;
extern const MediaType ApplicationPdf;
extern const MediaType ApplicationVndMsPowerpoint;
extern const MediaType ApplicationPostscript;
extern const MediaType ApplicationRtf;
extern const MediaType ApplicationXCompressed;
extern const MediaType ApplicationZip;
extern const MediaType ApplicationXWwwFormUrlencoded;
extern const MediaType ApplicationXhtmlXml;
extern const MediaType ApplicationXml;
extern const MediaType ApplicationSdp;
extern const MediaType ApplicationJson;
extern const MediaType AudioAny;
extern const MediaType AudioPCMU;
extern const MediaType AudioWave;
extern const MediaType AudioOgg;
extern const MediaType AudioMp3;
extern const MediaType VideoAny;
extern const MediaType TextAny;
extern const MediaType ImageBmp;
extern const MediaType ImageGif;
extern const MediaType ImageTiff;
extern const MediaType ImageJpeg;
extern const MediaType ImagePng;
extern const MediaType ImageXIco;
extern const MediaType TextPlain;
extern const MediaType TextJavascript;
extern const MediaType TextHtml;
extern const MediaType TextXml;
extern const MediaType TextCss;
extern const MediaType TextCsv;
extern const MediaType TextRichtext;
extern const MediaType TextParameters;
extern const MediaType TextCalendar;
extern const MediaType TextCacheManifest;
extern const MediaType VideoH261;
extern const MediaType VideoH264;
extern const MediaType MultipartFormData;
}  // namespace MediaTypes

namespace ProductNames {
// This group must stay above ProductTokens. ProductTokens::DRAvo_Server copies DRAvo_Server from
// here while statics are being built. If this group moved below ProductTokens, the copy would read
// a string that has not been constructed yet.
extern const std::string DRAvo_Client;
extern const std::string Corvanti;
extern const std::string DRAvo_Server;
}  // namespace ProductNames

namespace ProductTokens {
// DRAvo_Server copies the product name: this group is built after ProductNames.
extern const Product peLMAR;
extern const Product DRAvo_Server;
}  // namespace ProductTokens

namespace TransportTokens {
// Transport tokens are plain strings, like the schemes and the authentication scheme names.
extern const std::string RTP;
extern const std::string AVP;
extern const std::string TCP;
extern const std::string UDP;
extern const std::string unicast;
extern const std::string multicast;
}  // namespace TransportTokens

}  // namespace nq::protocol
