/* Centroid-linkage agglomerative clustering of vector data, behind a plain C interface.
 * No exception leaves the function; every failure is a status, and `out` is written
 * only when the status is FASTCLUSTER_WRAPPER_OK. */
#ifndef SONORIN_FASTCLUSTER_WRAPPER_H
#define SONORIN_FASTCLUSTER_WRAPPER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum fastcluster_wrapper_status
#ifdef __cplusplus
    : uint32_t
#endif
{
    FASTCLUSTER_WRAPPER_OK = 0,
    FASTCLUSTER_WRAPPER_INVALID_ARGUMENT = 1,
    FASTCLUSTER_WRAPPER_TOO_LARGE = 2,
    FASTCLUSTER_WRAPPER_OUTPUT_TOO_SMALL = 3,
    FASTCLUSTER_WRAPPER_OUT_OF_MEMORY = 4,
    FASTCLUSTER_WRAPPER_NUMERIC_ERROR = 5,
    FASTCLUSTER_WRAPPER_INTERNAL_ERROR = 255
} fastcluster_wrapper_status;

/* The dendrogram of the n points of `data` (n × dim doubles, row-major). Row s of the
 * result (out[4s .. 4s+3], s = 0 .. n-2, in merge order) is: smaller node id, larger node
 * id, Euclidean distance between the two centroids, size of the new cluster. Points are
 * nodes 0 .. n-1; the cluster made by step s is node n + s. `outLen` is the number of
 * doubles available at `out` (at least 4n - 4). */
fastcluster_wrapper_status fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim,
                                                                double* out, size_t outLen);

#ifdef __cplusplus
}
#endif

#endif
