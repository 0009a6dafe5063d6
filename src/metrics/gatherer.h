// The gather step between collection and exposition: merges the samples collected under one name
// into one family, checks the whole collection for consistency, and puts it in exposition order.
//
// Thread-safety: pure function of its argument.
#pragma once

#include <prometheus/metric_family.h>

#include <vector>

#include "error/error.h"

namespace qm::metrics {

// Takes the families as the collectors emitted them (one name may come in several families, each
// with any number of samples) and returns one family per name, families without samples left
// out, families ordered by name, labels of a sample by name and samples by their label values.
//
// Every sample is checked: a valid metric name, valid and distinct label names, label values in
// UTF-8, the help text and type of the first sample of its name, no clash with the _count, _sum
// or _bucket series of a summary or histogram, and no earlier sample with the same name and label
// values. Any failure fails the whole gather; its error lists every failed sample ("N error(s)
// occurred:" followed by one "* " line each) or, for a single failure, is that failure's text.
Result<std::vector<prometheus::MetricFamily>> GatherFamilies(
    std::vector<prometheus::MetricFamily> collected);

}  // namespace qm::metrics
