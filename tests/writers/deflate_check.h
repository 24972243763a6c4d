// Every deflate stream of a written PNG, TIFF or PDF file, inflated by zlib
// itself to its end: the stream must end where its container says it does,
// with a correct Adler-32 (zlib checks it at the end), and give the bytes its
// image needs. Decoders such as libpng only warn about a wrong check value, so
// a file they read may still be refused by a strict reader.
#pragma once

#include <string>

namespace deflate_check {

// The first fault found in the file's bytes ("" when there is none): a PNG
// chunk with a wrong CRC or the joined IDAT data, a TIFF deflate strip of any
// page, or a PDF stream with /FlateDecode that does not inflate whole. Files of
// other kinds, and TIFF or PDF files without deflate streams, have none.
std::string Fault(const std::string &file);

// Fault() of the file at path; "cannot read PATH" when it cannot be read.
std::string FaultOfFile(const std::string &path);

// How many deflate streams the last Fault() call inflated.
int StreamsChecked();

} // namespace deflate_check
