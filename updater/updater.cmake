# The Updater orchestration: one source per operation group.
updater_unit(upd_updater LAYER updater_app
  SOURCES Updater.cpp UpdaterAcquire.cpp UpdaterDiscovery.cpp UpdaterRecovery.cpp
          UpdaterEntity.cpp Interruption.cpp
  DEPS upd_display upd_store upd_server upd_recovery vorlixane_cpp)
