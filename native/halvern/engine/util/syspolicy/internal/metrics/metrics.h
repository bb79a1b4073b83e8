// File: util/syspolicy/internal/metrics/metrics.h
//
// What policy reads report: per scope, whether any setting is configured and
// how many failed to read; per setting and scope, whether it is set and
// whether it failed. Metrics are published only on platforms that report
// policy (Android and Windows); elsewhere, this one included, every policy
// metric is a placeholder whose updates do nothing. Safe from any thread.
#pragma once

#include "base/error.h"
#include "util/syspolicy/setting/setting.h"

namespace halvern::internal::metrics {

// Whether policy metrics are published, decided once from the platform.
bool ShouldReport();
// Overrides ShouldReport; only before the first report. For tests.
void SetShouldReportForTest(bool report);

// Called at the start of every read of a store with this origin.
void Reset(const setting::Origin& origin);
void ReportConfigured(const setting::Origin& origin, const setting::Definition& def, const setting::RawValue& value);
void ReportError(const setting::Origin& origin, const setting::Definition& def, const Error& err);
void ReportNotConfigured(const setting::Origin& origin, const setting::Definition& def);

}  // namespace halvern::internal::metrics
