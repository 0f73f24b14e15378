// PimdalRmcp: the test resource manager's control point. It serves the one
// class "Quor.Test" (createRCCP), keeps the code-set converter from UTF-8
// to the local code set that names in messages go through, and holds the
// services the class works with (lent; set before the class is made).
//
// Thread safety: as RMRmcpGbl; convUtf8ToSys may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <cu_iconv.h>
#include <moxa_rmf/RMRmcp.h>
#include <qn/mutex.h>

#include "pimdal/PimdalSeams.h"

namespace pimdal {

class PimdalRmcp : public moxa_rmf2v::RMRmcpGbl {
 public:
  // The conversion result when no converter could be opened.
  static constexpr int kNoConverter = 17;

  PimdalRmcp(const char* rmName, std::uint32_t version, const void* classes, std::uint32_t classCount,
             std::uint32_t flags);
  ~PimdalRmcp() override;

  void connectionChanged(moxa_rmf2v::rm_conn_changed_t state) override;
  // "Quor.Test": the class control point (2662-004 when it cannot be made);
  // any other name: null and 2662-003.
  moxa_rmf2v::RMRccp* createRCCP(char* className, cu_error_t** error) override;
  // SEVERE ends the process at once (abort); other levels are traced.
  void asyncError(moxa_rmf2v::rm_async_error_level_t level, int errorId, cu_error_t* error) override;

  // 0 with `out` the text in the local code set, or the converter's error
  // code; kNoConverter (out untouched) without a converter.
  int convUtf8ToSys(const char* text, std::string* out);

  void setServices(const PimdalServices& services) { services_ = services; }
  const PimdalServices& getServices() const { return services_; }
  // The Tarn connection, kept until the destructor, which ends it first.
  void setLink(std::unique_ptr<PimdalLink> link);
  bool hasLink();

 private:
  qn::Mutex linkMu_;
  std::unique_ptr<PimdalLink> link_ QN_GUARDED_BY(linkMu_);
  cu_iconv_t* pItsIconvUtf8ToSys = nullptr;
  std::string pLocale;
  std::string pCodeset;
  unsigned iconvFlag = CU_ICONV_UTF8_TO_SYS;
  PimdalServices services_;
};

}  // namespace pimdal
