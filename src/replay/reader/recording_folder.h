#ifndef ORVANTA_REPLAY_READER_RECORDING_FOLDER_H
#define ORVANTA_REPLAY_READER_RECORDING_FOLDER_H

// What a recording folder holds besides its data lines: each camera's frame
// source, and the frame rate that the frames lines imply.

#include <string>

namespace replay {

// `folder`/data.<ext> (data2, data3, ... for further cameras) for the first
// extension of ts, mov, avi, mp4, mkv, bin that exists; else the PNG folder
// `folder`/frames<n> when its frame 0 exists (sets isImageFolder); else "".
std::string findFrameSource(const std::string &folder, int cameraIndex, bool &isImageFolder);

// Where findFrameSource looks for a camera's frames, for messages:
// "data2.<ts|mov|avi|mp4|mkv|bin> or frames2/00000000.png".
std::string frameSourceNames(int cameraIndex);

// Throws when `folder` cannot be a recording folder: it does not exist, is no
// folder, or holds no data.jsonl.
void checkRecordingFolder(const std::string &folder);

// `folder`/`name` when it exists, else the same name in the folder's parent,
// else "" (never a file of the working folder).
std::string findInFolderOrParent(const std::string &folder, const std::string &name);

// Reads the data file on its own stream. See odometry::InputI.
bool estimateFrameRate(const std::string &dataPath, double &rate);

// Reads one line up to a line feed, without a closing carriage return; false
// when nothing more can be read.
bool readLine(std::istream &stream, std::string &line);

} // namespace replay

#endif
