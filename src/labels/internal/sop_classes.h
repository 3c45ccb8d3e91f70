// The SOP classes of the segmentation files read here: what their readers
// and the table of readers test a file's class against.
#ifndef ORVEX_LABELS_INTERNAL_SOP_CLASSES_H
#define ORVEX_LABELS_INTERNAL_SOP_CLASSES_H

namespace orvex::labels {

inline constexpr char kSegClass[] = "1.2.840.10008.5.1.4.1.1.66.4";
inline constexpr char kLabelmapSegClass[] = "1.2.840.10008.5.1.4.1.1.66.7";
inline constexpr char kRtStructClass[] = "1.2.840.10008.5.1.4.1.1.481.3";

}  // namespace orvex::labels

#endif  // ORVEX_LABELS_INTERNAL_SOP_CLASSES_H
