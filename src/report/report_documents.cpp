#include "report/report_documents.h"

#include <rpc.h>

#include "report/report_state.h"

std::string FormatInstallId(const GUID& id) {
  // UuidToStringA takes a non-const pointer but only reads; copy to stay honest about it.
  UUID copy = id;
  RPC_CSTR text = nullptr;
  std::string result;
  // It fails only when out of memory; the report then goes out with an empty sender
  // rather than not at all.
  if (UuidToStringA(&copy, &text) == RPC_S_OK && text != nullptr) {
    result = reinterpret_cast<const char*>(text);
    RpcStringFreeA(&text);
  }
  return result;
}

nlohmann::json BuildReportDocument() {
  return {
      {"sender", FormatInstallId(g_installId)},
      {"platform", "PC"},
      {"reason", "crash"},
  };
}

nlohmann::json BuildRuntimeDocument(InstallStateQuery query) {
  return {
      {"vc", QueryRuntimeInventory(query)},
      {"dotnet", nlohmann::json::array()},
  };
}

std::string SerializeDocument(const nlohmann::json& document) {
  // No indent: the compact form, as a fresh stream wrote it.
  return document.dump();
}
