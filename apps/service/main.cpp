/*
 * Entry point: returns whatever exit status the service's start-up reports.
 */
#include "nimbrel/service/agent.hpp"

int main() { return nimbrel::service::run_service_main(); }
