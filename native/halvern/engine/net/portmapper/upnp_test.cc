// The UPnP pieces on their own: discovery answers, description and SOAP
// parsing, and where requests may go.
#include <gtest/gtest.h>

#include "net/portmapper/igd_device.h"
#include "net/portmapper/igd_soap.h"
#include "net/portmapper/upnp.h"
#include "net/portmapper/upnp_client.h"
#include "net/portmapper/upnp_disco.h"

namespace halvern::portmapper {
namespace {

// Borrows the text without copying, so the result must not outlive s. The length comes from the
// view, and no terminating zero is included.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The three header names use three different casings. The Location and USN values hold colons
// themselves, which shows that a line is split at its first colon only.
TEST(UPnPDiscoTest, ParsesHeadersWithoutRegardToCase) {
  auto r = ParseUPnPDiscoResponse(Bytes("HTTP/1.1 200 OK\r\nlocation: http://192.168.1.1:5000/rootDesc.xml\r\n"
                                        "SERVER: Linux UPnP/1.1\r\nUsn: uuid:1::urn:x\r\n\r\n"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Location, "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(r->Server, "Linux UPnP/1.1");
  EXPECT_EQ(r->USN, "uuid:1::urn:x");
  // Each input stops the parser at a different check: no line end at all, a first line that isn't
  // a status line, a header without a colon, and headers that end before the blank line.
  for (std::string_view bad : {"", "NOTIFY * HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nLocation x\r\n\r\n",
                               "HTTP/1.1 200 OK\r\nLocation: x\r\n"}) {
    EXPECT_FALSE(ParseUPnPDiscoResponse(Bytes(bad)).ok()) << bad;
  }
}

// The whole text is compared, so a change to header order, line ends or the closing blank line
// fails here.
TEST(UPnPDiscoTest, SearchDatagramsAreExact) {
  EXPECT_EQ(UPnPGeneralSearch(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
  EXPECT_EQ(UPnPGatewaySearch(),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n");
}

TEST(UPnPTest, DescriptionURLOnlyEverPointsAtTheGateway) {
  const netip::Addr gw = netip::MustParseAddr("192.168.1.1");
  auto same = UPnPDescriptionURL(logger::Discard, gw, "http://192.168.1.1:5000/rootDesc.xml");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->String(), "http://192.168.1.1:5000/rootDesc.xml");
  // A literal address other than the gateway's is replaced by the gateway's, while the port 49000
  // and the path are kept.
  auto other = UPnPDescriptionURL(logger::Discard, gw, "http://10.9.9.9:49000/igd.xml");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->String(), "http://192.168.1.1:49000/igd.xml");
  // A host name is refused with an error instead of being replaced like the address above.
  auto name = UPnPDescriptionURL(logger::Discard, gw, "http://router.lan:5000/rootDesc.xml");
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().Message(),
            "unexpected host \"router.lan:5000\" in \"http://router.lan:5000/rootDesc.xml\"");

  auto loc = *httpclient::ParseURL("http://192.168.1.1:5000/desc/rootDesc.xml");
  const std::pair<const char*, const char*> controls[] = {
      {"/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"ctl/IPConn?x=1", "http://192.168.1.1:5000/desc/ctl/IPConn?x=1"},
      {"http://203.0.113.9:80/evil", "http://192.168.1.1:5000/evil"},
  };
  for (auto [in, want] : controls) EXPECT_EQ(ResolveControlURL(loc, in).String(), want) << in;
}

// The description declares an internal entity and one that names a local file, and uses both in
// friendlyName.
TEST(UPnPTest, DescriptionIgnoresDTDEntities) {
  auto dev = ParseDeviceDescription(R"(<?xml version="1.0"?>
<!DOCTYPE root [<!ENTITY big "AAAAAAAAAAAAAAAA"><!ENTITY ext SYSTEM "file:///etc/passwd">]>
<root><device><friendlyName>&big;&ext;gw</friendlyName><serviceList>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/c</controlURL></service>
</serviceList></device></root>)");
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  // Neither the internal entity's text nor "root:", which a Unix password file normally contains,
  // may turn up in the name. The service list must still be read despite the DTD.
  EXPECT_EQ(dev->friendly_name.find("AAAA"), std::string::npos);
  EXPECT_EQ(dev->friendly_name.find("root:"), std::string::npos);
  ASSERT_EQ(dev->services.size(), 1u);
  // Well-formed XML with a different root element fails, and so does a description cut off before
  // its closing tags.
  EXPECT_FALSE(ParseDeviceDescription("<html/>").ok());
  EXPECT_FALSE(ParseDeviceDescription("<root><device>").ok());
}

TEST(UPnPTest, SOAPRoundTripAndFaults) {
  // The argument holds markup characters, so the request stays well-formed only if the value is
  // escaped.
  std::string req = BuildSOAPRequest(kWANIPConnection1, "AddPortMapping", {{"NewPortMappingDescription", "a<b&c"}});
  EXPECT_NE(req.find("<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"),
            std::string::npos);
  EXPECT_NE(req.find("<NewPortMappingDescription>a&lt;b&amp;c</NewPortMappingDescription>"), std::string::npos);
  // The double quotes are part of the header value.
  EXPECT_EQ(SOAPActionHeader(kWANIPConnection1, "AddPortMapping"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");

  // The caller passes the bare action name, while the element in the body carries the "Response"
  // suffix. The result lists the child elements as name and value pairs.
  auto ok = ParseSOAPResponse(
      R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:GetExternalIPAddressResponse>)"
      R"(<NewExternalIPAddress>11.22.33.44</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>)",
      "GetExternalIPAddress");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, (SOAPArgs{{"NewExternalIPAddress", "11.22.33.44"}}));

  struct Case {
    const char* detail;
    int code;
    bool has_code;
  };
  // A code counts only inside UPnPError, with or without a namespace. Blanks around the number and
  // a minus sign are accepted; text that isn't a number gives {0, false}, the same as no code.
  const Case cases[] = {
      {"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>725</errorCode>"
       "<errorDescription>OnlyPermanentLeasesSupported</errorDescription></UPnPError>",
       725, true},
      {"<UPnPError><errorCode> -3 </errorCode></UPnPError>", -3, true},
      {"<Other><errorCode>725</errorCode></Other>", 0, false},
      {"<UPnPError><errorCode>x</errorCode></UPnPError>", 0, false},
  };
  for (const auto& c : cases) {
    auto fault = ParseSOAPResponse(
        std::string(R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
                    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>") +
            c.detail + "</detail></s:Fault></s:Body></s:Envelope>",
        "AddPortMapping");
    // A fault is an error even when no code can be read from it, so callers must look at the flag
    // before using the number.
    ASSERT_FALSE(fault.ok());
    EXPECT_EQ(GetUPnPErrorCode(fault.error()), std::make_pair(c.code, c.has_code)) << c.detail;
  }
  // An error that didn't come from a SOAP fault also gives {0, false}.
  EXPECT_EQ(GetUPnPErrorCode(Error::New("plain")), std::make_pair(0, false));
}

}  // namespace
}  // namespace halvern::portmapper
