# The simulated device's own tests. test_sim_core calls the pure modules in its own process.
spi_jitter_add_test(test_sim_core spidev_sim_core GTest::gmock)

# test_sim_node runs with the simulator preloaded; its SimNodeVirtualClock tests run again with
# the virtual clock, a setting the simulator reads only when it is loaded.
set(sim_preload "LD_PRELOAD=$<TARGET_FILE:spidev_sim>")
spi_jitter_add_test(test_sim_node program_run TEST_FILTER "-SimNodeVirtualClock.*"
    ENVIRONMENT "${sim_preload}" STARTS_PROGRAM)
gtest_discover_tests(test_sim_node DISCOVERY_TIMEOUT 30 TEST_FILTER "SimNodeVirtualClock.*"
    PROPERTIES ENVIRONMENT "${sim_preload}" ENVIRONMENT_MODIFICATION "SPI_SIM_CLOCK=set:virtual"
    TIMEOUT 300)
add_dependencies(test_sim_node spidev_sim)
