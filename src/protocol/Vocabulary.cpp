// The protocol vocabulary, built in the order of its groups.
#include "protocol/Vocabulary.h"

namespace nq::protocol {


namespace HeaderFieldNames {
// Header field names, each a std::string spelled in the mixed case given here. std::string == is
// case-sensitive, so a name compared that way matches only this exact casing. These objects need
// dynamic initialization, so within this file they are built top to bottom in order of definition.
// Code in another file that reads them during its own static initialization has no guarantee they
// are built yet.
NQ_PROTOCOL_CONSTANT const std::string Accept = "Accept";
NQ_PROTOCOL_CONSTANT const std::string AcceptCharset = "Accept-Charset";
NQ_PROTOCOL_CONSTANT const std::string AcceptEncoding = "Accept-Encoding";
NQ_PROTOCOL_CONSTANT const std::string AcceptLanguage = "Accept-Language";
NQ_PROTOCOL_CONSTANT const std::string AcceptRanges = "Accept-Ranges";
NQ_PROTOCOL_CONSTANT const std::string AccessControlAllowOrigin = "Access-Control-Allow-Origin";
NQ_PROTOCOL_CONSTANT const std::string AccessControlAllowMethods = "Access-Control-Allow-Methods";
NQ_PROTOCOL_CONSTANT const std::string AccessControlAllowHeaders = "Access-Control-Allow-Headers";
NQ_PROTOCOL_CONSTANT const std::string AccessControlAllowCredentials = "Access-Control-Allow-Credentials";
NQ_PROTOCOL_CONSTANT const std::string AccessControlExposeHeaders = "Access-Control-Expose-Headers";
NQ_PROTOCOL_CONSTANT const std::string AccessControlMaxAge = "Access-Control-Max-Age";
NQ_PROTOCOL_CONSTANT const std::string Age = "Age";
NQ_PROTOCOL_CONSTANT const std::string AlertInfo = "Alert-Info";
NQ_PROTOCOL_CONSTANT const std::string Allow = "Allow";
NQ_PROTOCOL_CONSTANT const std::string AuthenticationInfo = "Authentication-Info";
NQ_PROTOCOL_CONSTANT const std::string Authorization = "Authorization";
NQ_PROTOCOL_CONSTANT const std::string Bandwidth = "Bandwidth";
NQ_PROTOCOL_CONSTANT const std::string Blocksize = "Blocksize";
// This name and Nq further down differ only in case, so they are two distinct strings under == and
// cannot stand in for each other.
NQ_PROTOCOL_CONSTANT const std::string NQ = "NQ";
NQ_PROTOCOL_CONSTANT const std::string CacheControl = "Cache-Control";
NQ_PROTOCOL_CONSTANT const std::string CallID = "Call-ID";
NQ_PROTOCOL_CONSTANT const std::string CallInfo = "Call-Info";
NQ_PROTOCOL_CONSTANT const std::string Channel = "Channel";
NQ_PROTOCOL_CONSTANT const std::string Conference = "Conference";
NQ_PROTOCOL_CONSTANT const std::string Connection = "Connection";
NQ_PROTOCOL_CONSTANT const std::string Contact = "Contact";
NQ_PROTOCOL_CONSTANT const std::string ContentBase = "Content-Base";
NQ_PROTOCOL_CONSTANT const std::string ContentDisposition = "Content-Disposition";
NQ_PROTOCOL_CONSTANT const std::string ContentEncoding = "Content-Encoding";
NQ_PROTOCOL_CONSTANT const std::string ContentLanguage = "Content-Language";
NQ_PROTOCOL_CONSTANT const std::string ContentLength = "Content-Length";
NQ_PROTOCOL_CONSTANT const std::string ContentLocation = "Content-Location";
NQ_PROTOCOL_CONSTANT const std::string ContentMD5 = "Content-MD5";
NQ_PROTOCOL_CONSTANT const std::string ContentRange = "Content-Range";
NQ_PROTOCOL_CONSTANT const std::string ContentType = "Content-Type";
NQ_PROTOCOL_CONSTANT const std::string Cookie = "Cookie";
// CSeq keeps its inner capital S, so text reading "Cseq" does not equal it under ==.
NQ_PROTOCOL_CONSTANT const std::string CSeq = "CSeq";
NQ_PROTOCOL_CONSTANT const std::string Date = "Date";
NQ_PROTOCOL_CONSTANT const std::string ErrorInfo = "Error-Info";
NQ_PROTOCOL_CONSTANT const std::string ETag = "ETag";
NQ_PROTOCOL_CONSTANT const std::string Expect = "Expect";
NQ_PROTOCOL_CONSTANT const std::string Expires = "Expires";
NQ_PROTOCOL_CONSTANT const std::string From = "From";
NQ_PROTOCOL_CONSTANT const std::string H323 = "H323";
NQ_PROTOCOL_CONSTANT const std::string Host = "Host";
NQ_PROTOCOL_CONSTANT const std::string IfMatch = "If-Match";
NQ_PROTOCOL_CONSTANT const std::string IfModifiedSince = "If-Modified-Since";
NQ_PROTOCOL_CONSTANT const std::string IfNoneMatch = "If-None-Match";
NQ_PROTOCOL_CONSTANT const std::string IfRange = "If-Range";
NQ_PROTOCOL_CONSTANT const std::string IfUnmodifiedSince = "If-Unmodified-Since";
NQ_PROTOCOL_CONSTANT const std::string Nq = "Nq";
NQ_PROTOCOL_CONSTANT const std::string NqSession = "Nq-Session";
NQ_PROTOCOL_CONSTANT const std::string InReplyTo = "In-Reply-To";
NQ_PROTOCOL_CONSTANT const std::string LastModified = "Last-Modified";
NQ_PROTOCOL_CONSTANT const std::string Location = "Location";
NQ_PROTOCOL_CONSTANT const std::string MaxForwards = "Max-Forwards";
NQ_PROTOCOL_CONSTANT const std::string MinExpires = "Min-Expires";
NQ_PROTOCOL_CONSTANT const std::string MIMEVersion = "MIME-Version";
NQ_PROTOCOL_CONSTANT const std::string Offline = "Offline";
NQ_PROTOCOL_CONSTANT const std::string Organization = "Organization";
NQ_PROTOCOL_CONSTANT const std::string Origin = "Origin";
NQ_PROTOCOL_CONSTANT const std::string Pragma = "Pragma";
NQ_PROTOCOL_CONSTANT const std::string Priority = "Priority";
NQ_PROTOCOL_CONSTANT const std::string ProxyAuthenticate = "Proxy-Authenticate";
NQ_PROTOCOL_CONSTANT const std::string ProxyAuthorization = "Proxy-Authorization";
NQ_PROTOCOL_CONSTANT const std::string ProxyRequire = "Proxy-Require";
NQ_PROTOCOL_CONSTANT const std::string Public = "Public";
NQ_PROTOCOL_CONSTANT const std::string Range = "Range";
NQ_PROTOCOL_CONSTANT const std::string RecordRoute = "Record-Route";
NQ_PROTOCOL_CONSTANT const std::string Referer = "Referer";
NQ_PROTOCOL_CONSTANT const std::string ReplyTo = "Reply-To";
NQ_PROTOCOL_CONSTANT const std::string Require = "Require";
NQ_PROTOCOL_CONSTANT const std::string RetryAfter = "Retry-After";
NQ_PROTOCOL_CONSTANT const std::string Route = "Route";
NQ_PROTOCOL_CONSTANT const std::string RTPInfo = "RTP-Info";
NQ_PROTOCOL_CONSTANT const std::string Scale = "Scale";
NQ_PROTOCOL_CONSTANT const std::string Server = "Server";
NQ_PROTOCOL_CONSTANT const std::string ServicePrincipalName = "Service-Principal-Name";
NQ_PROTOCOL_CONSTANT const std::string Session = "Session";
NQ_PROTOCOL_CONSTANT const std::string SetCookie = "Set-Cookie";
NQ_PROTOCOL_CONSTANT const std::string Speed = "Speed";
NQ_PROTOCOL_CONSTANT const std::string Subject = "Subject";
NQ_PROTOCOL_CONSTANT const std::string Supported = "Supported";
NQ_PROTOCOL_CONSTANT const std::string TE = "TE";
NQ_PROTOCOL_CONSTANT const std::string To = "To";
NQ_PROTOCOL_CONSTANT const std::string Timestamp = "Timestamp";
NQ_PROTOCOL_CONSTANT const std::string Trailer = "Trailer";
NQ_PROTOCOL_CONSTANT const std::string TransferEncoding = "Transfer-Encoding";
NQ_PROTOCOL_CONSTANT const std::string Transport = "Transport";
NQ_PROTOCOL_CONSTANT const std::string Unsupported = "Unsupported";
NQ_PROTOCOL_CONSTANT const std::string Upgrade = "Upgrade";
NQ_PROTOCOL_CONSTANT const std::string UserAgent = "User-Agent";
NQ_PROTOCOL_CONSTANT const std::string Vary = "Vary";
NQ_PROTOCOL_CONSTANT const std::string Via = "Via";
NQ_PROTOCOL_CONSTANT const std::string Warning = "Warning";
NQ_PROTOCOL_CONSTANT const std::string WhenNoneMatch = "When-None-Match";
NQ_PROTOCOL_CONSTANT const std::string WWWAuthenticate = "WWW-Authenticate";
// The remaining names come in groups by role: Local, Remote, Server and Client. Each group has
// Host, Addr and Port, and Local and Server also have Path; Ssl-Protocol and Udp-Singleport follow
// them.
NQ_PROTOCOL_CONSTANT const std::string LocalHost = "Local-Host";
NQ_PROTOCOL_CONSTANT const std::string LocalAddr = "Local-Addr";
NQ_PROTOCOL_CONSTANT const std::string LocalPort = "Local-Port";
NQ_PROTOCOL_CONSTANT const std::string LocalPath = "Local-Path";
NQ_PROTOCOL_CONSTANT const std::string RemoteHost = "Remote-Host";
NQ_PROTOCOL_CONSTANT const std::string RemoteAddr = "Remote-Addr";
NQ_PROTOCOL_CONSTANT const std::string RemotePort = "Remote-Port";
NQ_PROTOCOL_CONSTANT const std::string ServerHost = "Server-Host";
NQ_PROTOCOL_CONSTANT const std::string ServerAddr = "Server-Addr";
NQ_PROTOCOL_CONSTANT const std::string ServerPort = "Server-Port";
NQ_PROTOCOL_CONSTANT const std::string ServerPath = "Server-Path";
NQ_PROTOCOL_CONSTANT const std::string ClientHost = "Client-Host";
NQ_PROTOCOL_CONSTANT const std::string ClientAddr = "Client-Addr";
NQ_PROTOCOL_CONSTANT const std::string ClientPort = "Client-Port";
NQ_PROTOCOL_CONSTANT const std::string SslProtocol = "Ssl-Protocol";
NQ_PROTOCOL_CONSTANT const std::string UdpSingleport = "Udp-Singleport";
}  // namespace HeaderFieldNames

namespace Methods {
// Method tokens, each a Method built from text identical to its identifier, underscores included
// as in GET_PARAMETER and SET_PARAMETER. Like the strings above, they are built in the order
// listed when this file's static objects initialize, so the same cross-file initialization rule
// applies to them.
NQ_PROTOCOL_CONSTANT const Method ANNOUNCE("ANNOUNCE");
NQ_PROTOCOL_CONSTANT const Method BYE("BYE");
NQ_PROTOCOL_CONSTANT const Method CANCEL("CANCEL");
NQ_PROTOCOL_CONSTANT const Method CONNECT("CONNECT");
NQ_PROTOCOL_CONSTANT const Method DELETE("DELETE");
NQ_PROTOCOL_CONSTANT const Method DESCRIBE("DESCRIBE");
NQ_PROTOCOL_CONSTANT const Method GET("GET");
NQ_PROTOCOL_CONSTANT const Method GET_PARAMETER("GET_PARAMETER");
NQ_PROTOCOL_CONSTANT const Method HEAD("HEAD");
NQ_PROTOCOL_CONSTANT const Method INVITE("INVITE");
NQ_PROTOCOL_CONSTANT const Method LIST("LIST");
NQ_PROTOCOL_CONSTANT const Method OPTIONS("OPTIONS");
NQ_PROTOCOL_CONSTANT const Method PAUSE("PAUSE");
NQ_PROTOCOL_CONSTANT const Method PING("PING");
NQ_PROTOCOL_CONSTANT const Method AUTH("AUTH");
NQ_PROTOCOL_CONSTANT const Method PLAY("PLAY");
NQ_PROTOCOL_CONSTANT const Method POST("POST");
NQ_PROTOCOL_CONSTANT const Method PUT("PUT");
NQ_PROTOCOL_CONSTANT const Method RECORD("RECORD");
NQ_PROTOCOL_CONSTANT const Method REDIRECT("REDIRECT");
NQ_PROTOCOL_CONSTANT const Method REGISTER("REGISTER");
NQ_PROTOCOL_CONSTANT const Method SETUP("SETUP");
NQ_PROTOCOL_CONSTANT const Method SET_PARAMETER("SET_PARAMETER");
NQ_PROTOCOL_CONSTANT const Method TEARDOWN("TEARDOWN");
NQ_PROTOCOL_CONSTANT const Method TRACE("TRACE");
}  // namespace Methods

namespace Schemes {
// URL scheme names, all in lower case. Three bases each come plain and with a "u" and an "s"
// suffix: nq, nqu, nqs; rtsp, rtspu, rtsps; http, httpu, https. The names from sip to any stand
// alone.
NQ_PROTOCOL_CONSTANT const std::string nq = "nq";
NQ_PROTOCOL_CONSTANT const std::string nqu = "nqu";
NQ_PROTOCOL_CONSTANT const std::string nqs = "nqs";
NQ_PROTOCOL_CONSTANT const std::string rtsp = "rtsp";
NQ_PROTOCOL_CONSTANT const std::string rtspu = "rtspu";
NQ_PROTOCOL_CONSTANT const std::string rtsps = "rtsps";
NQ_PROTOCOL_CONSTANT const std::string http = "http";
NQ_PROTOCOL_CONSTANT const std::string httpu = "httpu";
NQ_PROTOCOL_CONSTANT const std::string https = "https";
NQ_PROTOCOL_CONSTANT const std::string sip = "sip";
NQ_PROTOCOL_CONSTANT const std::string file = "file";
NQ_PROTOCOL_CONSTANT const std::string cgi = "cgi";
NQ_PROTOCOL_CONSTANT const std::string web = "web";
// This constant is just the three-letter text "any"; nothing in this file gives it a wildcard
// meaning.
NQ_PROTOCOL_CONSTANT const std::string any = "any";
}  // namespace Schemes

namespace Versions {
// Versions are given as a name, a major number and a minor number. Each one is valid under
// Version::IsValid, since the name is non-empty and both numbers are 0 or more. The first two
// carry the same name and numbers, so Equals is true between them and both write as the same text.
NQ_PROTOCOL_CONSTANT const Version NQ("NQ", 2, 0);
NQ_PROTOCOL_CONSTANT const Version NQ2("NQ", 2, 0);
// HTTP is 1.1 while HTTP10 is 1.0. Equals compares the name and both numbers, so these two are not
// equal, and Write gives "HTTP/1.1" and "HTTP/1.0".
NQ_PROTOCOL_CONSTANT const Version HTTP("HTTP", 1, 1);
NQ_PROTOCOL_CONSTANT const Version RTSP("RTSP", 1, 0);
NQ_PROTOCOL_CONSTANT const Version HTTP10("HTTP", 1, 0);
}  // namespace Versions

namespace AuthSchemes {
// Authentication scheme names in the case given; under std::string == a text reading "basic" does
// not equal Basic.
NQ_PROTOCOL_CONSTANT const std::string Basic = "Basic";
NQ_PROTOCOL_CONSTANT const std::string Digest = "Digest";
NQ_PROTOCOL_CONSTANT const std::string Negotiate = "Negotiate";
NQ_PROTOCOL_CONSTANT const std::string NQToken = "NQToken";
}  // namespace AuthSchemes

namespace CacheDirectives {
// The one cache directive defined here, in lower case with its hyphen; the identifier drops the
// hyphen because a C++ name cannot hold one.
NQ_PROTOCOL_CONSTANT const std::string nocache = "no-cache";
}  // namespace CacheDirectives

namespace MediaTypes {
// Media types as a type and a subtype. The four entries ending in Any hold "*" as their subtype
// text, and AnyAny holds it as the type too. In this file "*" is only stored text, so any matching
// meaning it has comes from how MediaType values are compared.
NQ_PROTOCOL_CONSTANT const MediaType AnyAny("*", "*");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXGzip("application", "x-gzip");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXJavascript("application", "x-javascript");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationMsword("application", "msword");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationOctetStream("application", "octet-stream");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationPdf("application", "pdf");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationVndMsPowerpoint("application", "vnd.ms-powerpoint");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationPostscript("application", "postscript");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationRtf("application", "rtf");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXCompressed("application", "x-compressed");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationZip("application", "zip");
// The media type of the bodies that UrlFormData reads and writes: name=value attributes joined by
// "&".
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXWwwFormUrlencoded("application", "x-www-form-urlencoded");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXhtmlXml("application", "xhtml+xml");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationXml("application", "xml");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationSdp("application", "sdp");
NQ_PROTOCOL_CONSTANT const MediaType ApplicationJson("application", "json");
NQ_PROTOCOL_CONSTANT const MediaType AudioAny("audio", "*");
// AudioPCMU, VideoH261 and VideoH264 keep upper-case subtypes, while the others are lower case;
// each text is stored exactly as written.
NQ_PROTOCOL_CONSTANT const MediaType AudioPCMU("audio", "PCMU");
NQ_PROTOCOL_CONSTANT const MediaType AudioWave("audio", "wave");
NQ_PROTOCOL_CONSTANT const MediaType AudioOgg("audio", "ogg");
NQ_PROTOCOL_CONSTANT const MediaType AudioMp3("audio", "mp3");
NQ_PROTOCOL_CONSTANT const MediaType VideoAny("video", "*");
NQ_PROTOCOL_CONSTANT const MediaType TextAny("text", "*");
NQ_PROTOCOL_CONSTANT const MediaType ImageBmp("image", "bmp");
NQ_PROTOCOL_CONSTANT const MediaType ImageGif("image", "gif");
NQ_PROTOCOL_CONSTANT const MediaType ImageTiff("image", "tiff");
NQ_PROTOCOL_CONSTANT const MediaType ImageJpeg("image", "jpeg");
NQ_PROTOCOL_CONSTANT const MediaType ImagePng("image", "png");
NQ_PROTOCOL_CONSTANT const MediaType ImageXIco("image", "x-ico");
NQ_PROTOCOL_CONSTANT const MediaType TextPlain("text", "plain");
NQ_PROTOCOL_CONSTANT const MediaType TextJavascript("text", "javascript");
NQ_PROTOCOL_CONSTANT const MediaType TextHtml("text", "html");
NQ_PROTOCOL_CONSTANT const MediaType TextXml("text", "xml");
NQ_PROTOCOL_CONSTANT const MediaType TextCss("text", "css");
NQ_PROTOCOL_CONSTANT const MediaType TextCsv("text", "csv");
NQ_PROTOCOL_CONSTANT const MediaType TextRichtext("text", "richtext");
NQ_PROTOCOL_CONSTANT const MediaType TextParameters("text", "parameters");
NQ_PROTOCOL_CONSTANT const MediaType TextCalendar("text", "calendar");
NQ_PROTOCOL_CONSTANT const MediaType TextCacheManifest("text", "cache-manifest");
NQ_PROTOCOL_CONSTANT const MediaType VideoH261("video", "H261");
NQ_PROTOCOL_CONSTANT const MediaType VideoH264("video", "H264");
NQ_PROTOCOL_CONSTANT const MediaType MultipartFormData("multipart", "form-data");
}  // namespace MediaTypes

namespace ProductNames {
// Plain product-name strings. The third is also used to build a product token below, so this group
// must stay defined before ProductTokens in this file.
NQ_PROTOCOL_CONSTANT const std::string DRAvo_Client = "DRAvo_Client";
NQ_PROTOCOL_CONSTANT const std::string Corvanti = "Corvanti";
NQ_PROTOCOL_CONSTANT const std::string DRAvo_Server = "DRAvo_Server";
}  // namespace ProductNames

namespace ProductTokens {
// Product tokens built from a name and a version string. The second takes its name from the
// ProductNames group. Objects in one file are initialized in order of definition, so that string
// is built before this token uses it; this would stop holding if the group moved below.
NQ_PROTOCOL_CONSTANT const Product peLMAR("peLMAR", "2.0");
NQ_PROTOCOL_CONSTANT const Product DRAvo_Server(ProductNames::DRAvo_Server, "");
}  // namespace ProductTokens

namespace TransportTokens {
// Transport tokens: four upper-case names, then unicast and multicast in lower case. Each is
// stored exactly as written, and std::string == tells different casings apart.
NQ_PROTOCOL_CONSTANT const std::string RTP = "RTP";
NQ_PROTOCOL_CONSTANT const std::string AVP = "AVP";
NQ_PROTOCOL_CONSTANT const std::string TCP = "TCP";
NQ_PROTOCOL_CONSTANT const std::string UDP = "UDP";
NQ_PROTOCOL_CONSTANT const std::string unicast = "unicast";
NQ_PROTOCOL_CONSTANT const std::string multicast = "multicast";
}  // namespace TransportTokens

}  // namespace nq::protocol
