# Generated classes of the rendezvous messages: an encoder independent of the hand-written
# envelope code, for its tests and its benchmark. Generated code gets no warnings of ours.
if(NOT TARGET rendezvous_test_proto)
  set(KVT_TEST_PROTO_DIR ${CMAKE_CURRENT_LIST_DIR})
  set(KVT_TEST_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/rendezvous_test_proto)
  file(MAKE_DIRECTORY ${KVT_TEST_PROTO_OUT})
  add_library(rendezvous_test_proto STATIC ${KVT_TEST_PROTO_DIR}/rendezvous_test.proto)
  protobuf_generate(TARGET rendezvous_test_proto LANGUAGE cpp APPEND_PATH
                    PROTOC_OUT_DIR ${KVT_TEST_PROTO_OUT})
  target_include_directories(rendezvous_test_proto PUBLIC ${KVT_TEST_PROTO_OUT})
  target_link_libraries(rendezvous_test_proto PUBLIC protobuf::libprotobuf)
  target_compile_options(rendezvous_test_proto PRIVATE -w)
endif()
