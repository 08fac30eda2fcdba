// Installs the stream and serialiser members of the object automation interface (pdf/objects cannot
// reach the stream layer and the serialiser itself). Documents install it when they are made.
#pragma once

namespace qk::pdf {

void InstallObjectAutomation();

}  // namespace qk::pdf
