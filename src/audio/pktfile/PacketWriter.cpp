// Packet writers: plain records appended to a file, composite records through the host's write callback.
#include "audio/pktfile/PacketWriter.h"

#include <cstring>
#include <utility>

#include "audio/pktfile/CentralFile.h"
#include "audio/pktfile/HostCallbacks.h"
#include "platform/Files.h"
#include "rtp/ByteOrder.h"
#include "runtime/Trace.h"

namespace {

// Checks a packet handed to a writer and stamps the writer's SSRC into its RTP header.
bool AcceptAndStamp(uint8_t* data, int32_t size, uint32_t ssrc) {
  // A null packet is refused before its size is read, so nothing is stamped and the writer writes
  // nothing.
  if (data == nullptr) return false;
  if (!IsPktFilePacketSize(size)) {
    TRACE_LOG(TRACE_WARNING, "WriteNextPacket():  refusing a packet of " << size << " bytes.");
    return false;
  }
  // The SSRC goes into the caller's own buffer at bytes 8..11 (the RTP SSRC field), so the caller
  // sees its packet changed; the size check above ensures those bytes exist.
  nq::rtp::Put32(data + 8, ssrc);
  return true;
}

}  // namespace

PacketWriter::PacketWriter(std::string fileName, uint32_t ssrc, std::string text)
    : fileName(std::move(fileName)), ssrc(ssrc) {
  // Only an empty text opens a file. Mode "ab" appends, so the records of an existing file stay
  // and new ones follow them.
  if (text.empty()) binaryFile_ = nq::platform::OpenRegularFile(this->fileName, "ab");
  TRACE_LOG(TRACE_DEBUG1, "PacketWriter() constructor fileName " << this->fileName << ", binaryFile_ = "
                                                                  << static_cast<const void*>(binaryFile_));
}

PacketWriter::~PacketWriter() {
  // The stream is owned here; it is null when no file was opened.
  if (binaryFile_ != nullptr) fclose(binaryFile_);
  binaryFile_ = nullptr;
}

int32_t PacketWriter::WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET) {
  // The SSRC is stamped only after the file check passes, so a writer without a file leaves the
  // caller's packet untouched.
  if (binaryFile_ == nullptr || !AcceptAndStamp(data, size, ssrc)) return 0;
  pktFilePktHdr_t header;
  header.size = size;
  header.TS = static_cast<uint32_t>(TS);
  header.ET = ET;
  uint8_t bytes[pktFilePktHdr_t::kBytes];
  header.Encode(bytes);
  // A failed header write answers 0, and any bytes that did go out stay in the file.
  if (fwrite(bytes, 1, sizeof bytes, binaryFile_) != sizeof bytes) {
    TRACE_LOG(TRACE_ERROR, "WriteNextPacket():  error writing packet hdr.!");
    return 0;
  }
  if (fwrite(data, 1, static_cast<size_t>(size), binaryFile_) != static_cast<size_t>(size)) {
    TRACE_LOG(TRACE_ERROR, "WriteNextPacket():  error writing packet data.!");
    return 0;
  }
  // Flushed per record, so each whole record has left the stdio buffer before the call returns.
  fflush(binaryFile_);
  // Only the packet bytes are counted here, while compositePacketWriter answers the header bytes
  // as well.
  return size;
}

compositePacketWriter::compositePacketWriter(std::string fileName, uint32_t ssrc, bool isAudio,
                                             std::string centralFileText)
    : PacketWriter(std::move(fileName), ssrc, centralFileText), isAudio(isAudio) {
  std::memset(recordBuffer, 0, sizeof recordBuffer);
  // Both "" and "NULL" leave hostStream_ null, and any other text must parse as a handle.
  if (!centralFileText.empty() && centralFileText != "NULL") {
    uintptr_t handle = 0;
    if (!CentralFile::ParsePointerText(centralFileText, &handle)) {
      // With refused_ set, IsInvalid is true and every WriteNextPacket answers 0.
      refused_ = true;
      TRACE_LOG(TRACE_WARNING, "compositePacketWriter() central file text \""
                                   << centralFileText << "\" is not a stream handle; refused.");
    } else {
      // Never dereferenced here: the value only goes back to the host's own callback.
      hostStream_ = reinterpret_cast<FILE*>(handle);
      // This is only traced: IsInvalid looks up the callback at each call, so a callback set later
      // makes the writer usable.
      if (GetAudioWriteCallback() == nullptr)
        TRACE_LOG(TRACE_WARNING, "compositePacketWriter() central file " << centralFileText
                                     << " needs the host's write callback, and none is set; refused.");
    }
  }
  TRACE_LOG(TRACE_DEBUG1, "compositePacketWriter() constructor fileName "
                              << this->fileName << ", hostStream_ = " << static_cast<const void*>(hostStream_));
}

compositePacketWriter::~compositePacketWriter() = default;

bool compositePacketWriter::IsInvalid() { return refused_ || GetAudioWriteCallback() == nullptr; }

int32_t compositePacketWriter::WriteNextPacket(uint8_t* data, int32_t size, int32_t TS, int64_t ET) {
  if (refused_) return 0;
  // Held until the host's function has returned: a host that replaces it may then close its stream.
  const AudioWriteCallbackHold hold;
  const AudioWriteCallback write = hold.Callback();
  // The callback is read once from the hold; a null callback or a refused packet answers 0.
  if (write == nullptr || !AcceptAndStamp(data, size, ssrc)) return 0;
  compFilePktHdr_t header;
  header.size = size;
  header.TS = static_cast<uint32_t>(TS);
  header.ssrc = ssrc;
  header.ET = ET;
  header.isAudio = isAudio ? 1 : 0;
  // Encode zeroes the padding bytes, so the record never carries leftovers from an earlier packet.
  header.Encode(recordBuffer);
  // The packet follows the 32-byte header. At most 1400 bytes pass the size check, which fits the
  // 2016 bytes of room.
  std::memcpy(recordBuffer + compFilePktHdr_t::kBytes, data, static_cast<size_t>(size));
  // For example, size 200 gives recordBytes 232.
  const size_t recordBytes = compFilePktHdr_t::kBytes + static_cast<size_t>(size);
  // Because the element size is 1, the callback's count is the number of bytes taken, and anything
  // short of the whole record answers 0.
  if (write(recordBuffer, 1, recordBytes, hostStream_) != recordBytes) return 0;
  TRACE_LOG(TRACE_DEBUG3, "WriteNextPacket():  size = " << size << ", ssrc =  " << ssrc << ", et = " << ET);
  return static_cast<int32_t>(recordBytes);
}
