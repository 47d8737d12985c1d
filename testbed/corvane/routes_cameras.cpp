// ec2/getCamerasEx, ec2/saveCamera, ec2/removeResource, ec2/saveCameraUserAttributes and
// ec2/recordedTimePeriods.
#include "ids.h"
#include "request_error.h"
#include "router.h"

namespace standin {

// The handlers keep a reference to the context, which must therefore outlive the router. They
// report bad input by throwing, and Router::handle() turns that into the reply: RequestError with
// its own status, a JSON library error with 400.
void add_camera_routes(Router& router, ServerContext& context) {
    router.add("GET", "ec2/getCamerasEx", Access::signed_in, [&context](const RouteRequest&) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& camera : context.cameras.cameras()) {
            list.push_back(camera_to_json(camera, context.archive.is_recording(camera)));
        }
        return HttpResponse::json(list);
    });

    router.add(
        "POST", "ec2/saveCamera", Access::signed_in, [&context](const RouteRequest& request) {
            // The reply is built from the camera that save() returns, not from the request body,
            // so the client sees the stored state together with the current recording flag.
            const Camera& camera = context.cameras.save(request.json_body());
            return HttpResponse::json(camera_to_json(camera, context.archive.is_recording(camera)));
        });

    router.add("POST", "ec2/removeResource", Access::signed_in,
               [&context](const RouteRequest& request) {
                   const auto body = request.json_body();
                   // The type is tested before get<std::string>() is used below. The order counts
                   // too: body is const, and operator[] on a const JSON object requires that the
                   // key exists.
                   if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
                       throw RequestError(400, "\"id\" is required");
                   }
                   // The result of remove() decides the reply, so removing the same id a second
                   // time gives 404 if the first call removed it.
                   if (!context.cameras.remove(body["id"].get<std::string>())) {
                       throw RequestError(404, "no resource " + body["id"].get<std::string>());
                   }
                   return HttpResponse::json(nlohmann::ordered_json::object());
               });

    router.add("POST", "ec2/saveCameraUserAttributes", Access::signed_in,
               [&context](const RouteRequest& request) {
                   context.cameras.save_user_attributes(request.json_body());
                   return HttpResponse::json(nlohmann::ordered_json::object());
               });

    router.add("GET", "ec2/recordedTimePeriods", Access::signed_in,
               [&context](const RouteRequest& request) {
                   const std::string* camera_id = request.query("cameraId");
                   if (!camera_id || camera_id->empty()) {
                       throw RequestError(400, "\"cameraId\" is required");
                   }
                   // Stays empty for an unknown camera, which is answered like one without
                   // recordings: a normal reply with no periods, not 404.
                   nlohmann::ordered_json periods = nlohmann::ordered_json::array();
                   if (const Camera* camera = context.cameras.find(*camera_id)) {
                       for (const auto& period : context.archive.periods(*camera, now_ms())) {
                           // Both numbers are sent as JSON strings, so a period of 1500 ms has
                           // "durationMs": "1500".
                           periods.push_back({{"startTimeMs", std::to_string(period.start_ms)},
                                              {"durationMs", std::to_string(period.duration_ms)}});
                       }
                   }
                   nlohmann::ordered_json server;
                   server["guid"] = context.server_id;
                   server["periods"] = periods;
                   // The reply is a list of servers with their periods, here with this server as
                   // its one entry.
                   return HttpResponse::json(api_reply(nlohmann::ordered_json::array({server})));
               });
}

}  // namespace standin
