// A FAT card formatted again over its photos. A format writes a new boot sector, new tables and an
// empty root, and leaves the data area as it was: the old folders' clusters with every entry, and
// the photos. Where the format chose another cluster size or moved the data start (another
// alignment, reserved count or table size), the old entries' cluster numbers mean other bytes in
// the new geometry; the old geometry is had from the old folders' own "." entries instead, never
// from the new boot sector.
#pragma once

#include "filesystems/fat/FatOrphans.h"

namespace vellimar {

class Volume;
class TreeVisitor;

// Whether the FAT volume is as a format leaves it: its root holds nothing but a volume label, and
// its table marks no cluster in use but the root's own.
bool FreshlyFormatted(Volume& volume);

// The geometry the old folders' "." entries pin, met at every sector start from sector 1 to
// FormattedSearchBytes past the new data start (old folders need not lie on the new cluster
// boundaries). Nothing pinned (Votes 0) when no two folders agree.
PinnedGeometry FormerGeometry(Volume& volume);

// The geometry of one folder met alone (FormerGeometry pins nothing from one "."): for each cluster
// size from a sector to MaxClusterBytes, its "." puts the data start; a size is taken when most of
// the files its first cluster names (at most 8) start where it puts them as files of their kind do
// (`visitor`'s StartsAtFirstCluster, asked with the volume in that geometry). Nothing pinned
// (Votes 0) where no size or more than one passes.
PinnedGeometry PinLoneFolder(Volume& volume, TreeVisitor& visitor);

// Takes `old` as the volume's geometry: from then on clusters are the old ones, cluster 2 at the
// old data start, of the old size, and every one free (the old table went with the format; what
// the new one says describes none of them). False, with the volume unchanged, when `old` is the
// volume's own geometry or cannot be one of it.
bool AdoptFormerGeometry(Volume& volume, const PinnedGeometry& old);

} // namespace vellimar
