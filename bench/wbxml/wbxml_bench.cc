// Compiler throughput on one core: BM_CompileSI compiles a typical Service
// Indication (an href with the web prefix, an id, an action, two dates and a
// line of text) per iteration, the rate the push interfaces need per
// recipient-less request; BM_CompileProvisioning a browser settings
// document of about 1 kB; BM_CompileSample1MB a 1 MB text run, the cost of
// a long hostile document.
#include <benchmark/benchmark.h>

#include <string>

#include "service/wbxml/wbxml.h"

namespace {

using namespace kel::wbxml;

constexpr char kSi[] = R"(<?xml version="1.0"?>
<!DOCTYPE si PUBLIC "-//WAPFORUM//DTD SI 1.0//EN" "http://www.wapforum.org/DTD/si.dtd">
<si>
  <indication href="http://www.example.com/news/today?id=42" si-id="news-42"
      action="signal-medium" created="2009-06-08T10:20:30Z" si-expires="2009-06-30T00:00:00Z">
    Today's headlines &amp; weather
  </indication>
</si>)";

constexpr char kProvisioning[] = R"(<?xml version="1.0"?>
<wap-provisioningdoc version="1.0">
  <characteristic type="BOOTSTRAP"><parm name="NAME" value="Example Mobile"/></characteristic>
  <characteristic type="NAPDEF">
    <parm name="NAME" value="Example Internet"/><parm name="NAPID" value="NAP1"/>
    <parm name="BEARER" value="GSM-GPRS"/><parm name="NAP-ADDRESS" value="internet.example"/>
    <parm name="NAP-ADDRTYPE" value="APN"/>
    <characteristic type="NAPAUTHINFO"><parm name="AUTHTYPE" value="PAP"/>
      <parm name="AUTHNAME" value="user"/><parm name="AUTHSECRET" value="secret"/></characteristic>
  </characteristic>
  <characteristic type="PXLOGICAL"><parm name="PROXY-ID" value="proxy1"/>
    <parm name="NAME" value="Example Proxy"/><parm name="STARTPAGE" value="http://www.example.com/"/>
    <characteristic type="PXPHYSICAL"><parm name="PHYSICAL-PROXY-ID" value="p1"/>
      <parm name="PXADDR" value="10.0.0.1"/><parm name="PXADDRTYPE" value="IPV4"/>
      <parm name="TO-NAPID" value="NAP1"/>
      <characteristic type="PORT"><parm name="PORTNBR" value="8080"/></characteristic>
    </characteristic>
  </characteristic>
</wap-provisioningdoc>)";

void Run(benchmark::State& state, const char* compiler, const std::string& document) {
  const DocumentType& type = *FindDocumentType(compiler);
  size_t bytes = 0;
  for (auto _ : state) {
    Compiled out = Compile(type, document, CompileOptions{});
    bytes += out.wbxml.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
  state.counters["wbxml_bytes"] = static_cast<double>(bytes) / state.iterations();
}

void BM_CompileSI(benchmark::State& state) { Run(state, "PushSICompile", kSi); }
void BM_CompileProvisioning(benchmark::State& state) { Run(state, "OTAOMACompile", kProvisioning); }
void BM_CompileSample1MB(benchmark::State& state) {
  static const std::string big =
      "<si><indication>" + std::string(1 << 20, 'x') + "</indication></si>";
  Run(state, "PushSICompile", big);
}

BENCHMARK(BM_CompileSI);
BENCHMARK(BM_CompileProvisioning);
BENCHMARK(BM_CompileSample1MB);

}  // namespace

BENCHMARK_MAIN();
