/*
 * Holds the fixed sample documents that the WBXML tests compile, and hands them out through
 * Samples(). The round-trip test compiles each entry whose language is set and compares
 * wbxml2xml's decoding with the source document. Entries with an empty language skip that test and
 * serve only to check that each document's root element finds its compiler. The malformed-input
 * test takes the entry at index 2 and truncates it in five-byte steps, so that entry must stay the
 * change-object document and carry no date, since a cut date would be shorter than libwbxml
 * accepts.
 */
#include "tests/wbxml/samples.h"

namespace kel::wbxml::testing {
namespace {

// Apart from index 2, entries are found by compile_name, so every document type needs an entry
// here, and the first match is the one used. Each document mixes named entities, numeric
// references and raw UTF-8 non-ASCII text, so both entity resolution and UTF-8 handling run on
// every type. The NokiaPoCCompile entry is decoded with the PROV10 table even though its root is a
// bare characteristic element.
constexpr Sample kSamples[] = {
    {"PushSICompile", "SI10",
     R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE si PUBLIC "-//WAPFORUM//DTD SI 1.0//EN" "http://www.wapforum.org/DTD/si.dtd">
<si>
  <indication href="http://www.example.org/news?a=1&amp;b=2" si-id="caf&#233;-1"
      action="signal-high" created="2009-06-08T10:20:30Z" si-expires="2009-06-30T00:00:00Z">
    Grüße &amp; «news» for you
  </indication>
  <info><item class="first">Ünïcode &lt;3</item><item class="second">again</item></info>
</si>)"},
    {"PushSLCompile", "SL10",
     R"(<?xml version="1.0"?>
<sl href="https://www.example.com/d&#246;wnload?x=1&amp;y=2" action="execute-high"/>)"},
    {"PushCOCompile", "CO10",
     R"(<co>
  <invalidate-object uri="http://www.example.net/caf&#xE9;.wml"/>
  <invalidate-service uri="https://example.org/s&amp;t"/>
  <invalidate-object uri="http://example.com/Grüße"/>
</co>)"},
    {"OMAEMNCompile", "EMN10",
     R"(<?xml version="1.0" encoding="UTF-8"?>
<emn mailbox="mailat:user@example.com" timestamp="2009-06-08T12:30:00Z"></emn>)"},
    {"OTAOMACompile", "PROV10",
     R"(<?xml version="1.0"?>
<wap-provisioningdoc version="1.0">
  <characteristic type="NAPDEF">
    <parm name="NAME" value="Réseau &amp; Co"/>
    <parm name="NAPID" value="NAP1"/>
    <parm name="BEARER" value="GSM-GPRS"/>
    <parm name="NAP-ADDRESS" value="internet.example"/>
    <parm name="NAP-ADDRTYPE" value="APN"/>
  </characteristic>
  <characteristic type="APPLICATION">
    <parm name="APPID" value="w2"/>
    <parm name="NAME" value="Navigateur ünï"/>
    <characteristic type="RESOURCE">
      <parm name="URI" value="http://www.example.com/"/>
    </characteristic>
  </characteristic>
</wap-provisioningdoc>)"},
    {"OMADRMCompile", "DRMREL10",
     R"(<o-ex:rights xmlns:o-ex="http://odrl.net/1.1/ODRL-EX" xmlns:o-dd="http://odrl.net/1.1/ODRL-DD" xmlns:ds="http://www.w3.org/2000/09/xmldsig#/">
  <o-ex:context><o-dd:version>1.0</o-dd:version></o-ex:context>
  <o-ex:agreement>
    <o-ex:asset><o-ex:context><o-dd:uid>cid:ringtone-é@example.com</o-dd:uid></o-ex:context></o-ex:asset>
    <o-ex:permission><o-dd:play><o-ex:constraint><o-dd:count>5</o-dd:count></o-ex:constraint></o-dd:play></o-ex:permission>
  </o-ex:agreement>
</o-ex:rights>)"},
    {"OTACompile", "OTA",
     R"(<?xml version="1.0"?>
<CHARACTERISTIC-LIST>
  <CHARACTERISTIC TYPE="ADDRESS">
    <PARM NAME="BEARER" VALUE="GPRS"/>
    <PARM NAME="PROXY" VALUE="10.0.0.1"/>
    <PARM NAME="GPRS_ACCESSPOINTNAME" VALUE="internet&amp;more"/>
  </CHARACTERISTIC>
  <CHARACTERISTIC TYPE="URL" VALUE="http://wap.example.com/"/>
  <CHARACTERISTIC TYPE="NAME"><PARM NAME="NAME" VALUE="Opérateur"/></CHARACTERISTIC>
</CHARACTERISTIC-LIST>)"},
    {"SyncMLCompile", "SYNCML11",
     R"(<SyncML xmlns='SYNCML:SYNCML1.1'>
  <SyncHdr><VerDTD>1.1</VerDTD><VerProto>SyncML/1.1</VerProto><SessionID>1</SessionID>
    <MsgID>1</MsgID><Target><LocURI>IMEI:4930051</LocURI></Target>
    <Source><LocURI>http://sync.example.com/s?a=1&amp;b=2</LocURI><LocName>Zoë</LocName></Source>
    <Meta><MaxMsgSize xmlns='syncml:metinf'>10000</MaxMsgSize></Meta>
  </SyncHdr>
  <SyncBody><Alert><CmdID>1</CmdID><Data>200</Data><Item><Target><LocURI>contacts</LocURI></Target>
    <Source><LocURI>./contacts</LocURI></Source><Meta><Anchor xmlns='syncml:metinf'><Next>42</Next></Anchor></Meta></Item></Alert>
  <Final/></SyncBody>
</SyncML>)"},
    {"NokiaPoCCompile", "PROV10",
     R"(<characteristic type="APPLICATION">
  <parm name="NAME" value="Push to talk ünï"/>
  <parm name="APPID" value="w9013"/>
  <parm name="PROVIDER-ID" value="poc&amp;co"/>
</characteristic>)"},
    {"OMAROAPCompile", "",
     R"(<roap:roapTrigger xmlns:roap="urn:oma:bac:dldrm:roap-1.0" version="1.0">
  <roAcquisition id="é1"><riID><keyIdentifier>abc</keyIdentifier></riID>
  <roapURL>http://ri.example.com/roap?x=1&amp;y=2</roapURL></roAcquisition>
</roap:roapTrigger>)"},
    {"OTASyncMLCompile", "",
     R"(<SyncSettings><Version>1.0</Version><HostAddr>http://sync.example.com</HostAddr>
  <Name>Sync é&amp;co</Name></SyncSettings>)"},
    {"OTAWVCompile", "",
     R"(<WVSettings><WVCommon><WVSettingsName>IM ünï</WVSettingsName>
  <WVSAPURL>http://im.example.com/?a&amp;b</WVSAPURL></WVCommon></WVSettings>)"},
};

}  // namespace

// The array has static storage, so the returned span stays valid for the whole program and callers
// never need to copy it.
std::span<const Sample> Samples() { return kSamples; }

}  // namespace kel::wbxml::testing
