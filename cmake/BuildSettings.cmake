# Values compiled into the program. A test build may set its own with -D.
set(KVT_RENDEZVOUS_SERVER "rs.tovarind.example" CACHE STRING "Built-in default rendezvous server host")
set(KVT_PUBLIC_RENDEZVOUS_DOMAIN "tovarind.example" CACHE STRING "Domain of the public rendezvous servers")
set(KVT_WILDCARD_DNS_DOMAIN "ipv6.tovarind.example" CACHE STRING "Wildcard-DNS domain giving IPv6 addresses of IPv4 targets")
set(KVT_STUN_SERVER_1 "stun1.tovarind.example:19302" CACHE STRING "First STUN server (host:port or [IPv6]:port); also used for the local IPv6 test")
set(KVT_STUN_SERVER_2 "stun2.tovarind.example:3478" CACHE STRING "Second STUN server (host:port or [IPv6]:port)")
set(KVT_STUN_SERVER_3 "stun3.tovarind.example:3478" CACHE STRING "Third STUN server (host:port or [IPv6]:port)")
set(KVT_CUSTOM_CONFIG_PUBLIC_KEY "obqjuS8TWVSsTaxSuQUGE7xeuBp8/MpWAIAzbOjpRNI=" CACHE STRING
    "Base64 Ed25519 public key that verifies the signed custom client configuration")
set(KVT_FALLBACK_PASSWORD "" CACHE STRING "Permanent password used while none is stored (empty: none)")

set(KVT_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${KVT_GENERATED_INCLUDE_DIR}/kvt_common/build_settings.hpp @ONLY)

# The values live in one translation unit of their own, so that a program can link other values
# without a second build of everything else: kvt_common links this library, and a program that
# links an object library defining the same functions (the loopback settings of the tests) takes
# those, because the linker then never needs this archive's member.
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.cpp @ONLY)
add_library(kvt_build_settings STATIC ${CMAKE_BINARY_DIR}/generated/build_settings.cpp)
target_include_directories(kvt_build_settings PUBLIC ${KVT_GENERATED_INCLUDE_DIR})
