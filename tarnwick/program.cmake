add_executable(tarnwick ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/components.cpp)
target_link_libraries(tarnwick PRIVATE svc_app svc_config svc_logger svc_http svc_db svc_logic svc_mq svc_api svc_traefik svc_auth
                                       tw_controller tw_docs)
set_target_properties(tarnwick PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
install(TARGETS tarnwick RUNTIME DESTINATION bin)
