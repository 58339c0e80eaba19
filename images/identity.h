// The identity of the firmware this build carries, generated with the image store:
// "loader N bytes CRC XXXX, modem code N bytes CRC XXXX, hex sha256 H", the CRCs being
// CRC-16/MCRF4XX of each image's stream and H the SHA-256 of the two .hex files' hashes.
#pragma once

extern const char firmware_identity[];
