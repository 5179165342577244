/*
 * Picks the first route by asking the service in a fixed order and returning at the first match,
 * so running processes win over the stored migration state. Routes that need more than a name get
 * their extra values inserted into the options. The restriction page also carries an action that
 * stops the service and closes the program.
 */
#include "app/start_route.h"

#include "api/corvane_api.h"
#include "api/state_infos.h"
#include "home/home_page/status_message.h"
#include "home/model/app_close_handler.h"

namespace cvgui {
namespace {

// Both dead ends, absent keys and a migration emergency, use this page, so the user can read the
// reason and close the program.
RouteOptions restriction(const QString& message)
{
    RouteOptions options = routeOptions(RouteInfo::restriction);
    options.insert(route_keys::restrictionMessage, message);
    options.insert(route_keys::callbackForCloseApp, QVariant::fromValue(closeAppAction()));
    return options;
}

} // namespace

RouteAction closeAppAction()
{
    return RouteAction{[] {
        // The core is stopped before the close sequence begins, so listeners of that sequence run
        // after the stop request.
        corvaneApi().stopCore();
        AppCloseHandler::instance().close();
    }};
}

RouteOptions decideStartRoute()
{
    CorvaneApi& api = corvaneApi();
    // Tested first: with absent keys no other state is looked at, even if a migration is in
    // progress.
    if (api.getStatus() == corvane_api::VPN_KEYS_ABSENT) {
        return restriction(StatusMessage::text(StatusMessage::VPN_KEYS_ABSENT));
    }
    if (api.getMigrationProcessState() == corvane_api::IN_PROGRESS) return routeOptions(RouteInfo::migrationProcess);
    if (api.getMassEncryptionProcessState() == corvane_api::MASS_ENCRYPTION_PROCESS_IN_PROGRESS) {
        RouteOptions options = routeOptions(RouteInfo::encryptionProcess);
        // An unfinished mandatory encryption came from the migration; any other from the service page.
        const auto from = EncryptionStateInfo().isMandatoryEncryptionNotComplete()
                              ? InitialEncryptionRunState::Migration
                              : InitialEncryptionRunState::Service;
        options.insert(route_keys::initialEncryptionRunState, QVariant::fromValue(from));
        return options;
    }
    if (api.getMassEncryptionProcessState() == corvane_api::MASS_DECRYPTION_PROCESS_IN_PROGRESS) {
        return routeOptions(RouteInfo::decryptionProcess);
    }
    const MigrationStateInfo migration;
    switch (migration.canMigrationPerformed()) {
        case DbMigrationRunState::CanBePerformed:
            // A skipped migration is still possible, but goes to the home page so the offer is not
            // shown at each start.
            return routeOptions(migration.isMigrationSkipped() ? RouteInfo::home : RouteInfo::migrationHome);
        case DbMigrationRunState::Emergency: return restriction(start_texts::migrationEmergency);
        case DbMigrationRunState::CanNotBePerformed:
            // Reached only when no mass encryption is running, so the unfinished one has stopped
            // and the user is asked to resume it.
            if (EncryptionStateInfo().isMandatoryEncryptionNotComplete()) {
                RouteOptions options = routeOptions(RouteInfo::encryptionProcessErrorHandler);
                options.insert(route_keys::encryptionLetterResumeMessage, start_texts::encryptionResume);
                return options;
            }
            return routeOptions(RouteInfo::home);
    }
    // Covers a state that matches none of the cases above.
    return routeOptions(RouteInfo::home);
}

} // namespace cvgui
