// The office bench's folder row: 20 docx, pptx and xlsx packages with large embedded JPEG photos
// and PNGs, made in the bench, run as one folder through the dispatcher and its queue (four
// lanes) on the processors the bench is given (`taskset -c 2-5` for the goals' four), after each
// has run alone. Prints how busy the processors were over the folder (processor seconds over wall
// x processors; goal >= 0.85) and per job its time in the folder against twice its time alone
// scaled by its share: time alone x the processors it kept busy alone / its lane's processors
// (the processors over the lanes); goal: none over 1.00. Other work on the same processors lowers
// both: the processors' busy share with every process's work is printed beside them, and the load.
#pragma once

#include <filesystem>

namespace qm::bench {

// Answers 0 when both goals are met, 2 when one is missed, 1 when the run failed.
int office_folder_row(const std::filesystem::path& work);

}  // namespace qm::bench
